// Racing awaitables: the first to finish wins and the others are cancelled.
//
// The losers must reach a cancellable wait (any wait of this layer, a timer, a socket operation)
// for the race to end: a race completes once every loser has stopped.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <variant>
#include <vector>

#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <size_t I, typename V, typename T>
Task<std::optional<V>> race_entry(Task<T> t) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    co_return V(std::in_place_index<I>);
  } else {
    co_return V(std::in_place_index<I>, co_await std::move(t));
  }
}

template <typename V, typename... Ts, size_t... Is>
Task<V> race_impl(std::index_sequence<Is...>, Task<Ts>... tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<std::optional<V>>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(sizeof...(Ts));
  (ops.push_back(asio::co_spawn(ex, race_entry<Is, V>(std::move(tasks)), asio::deferred)), ...);
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  size_t winner = order[0];
  if (errors[winner]) std::rethrow_exception(errors[winner]);
  co_return std::move(*results[winner]);
}
}  // namespace detail

// The result of whichever task finished first, at its index in the variant (void gives
// std::monostate). An exception of the winner is rethrown.
template <typename... Ts>
Task<std::variant<RaceValue<Ts>...>> race(Task<Ts>... tasks) {
  using V = std::variant<RaceValue<Ts>...>;
  return detail::race_impl<V, Ts...>(std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

// The task's result, or none when `d` passed first (the task is then cancelled).
template <typename T>
Task<std::optional<RaceValue<T>>> with_timeout(Clock::duration d, Task<T> task) {
  auto r = co_await race(std::move(task), sleep_for(d));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace velmor_base::rt
