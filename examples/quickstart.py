"""A first run: an in-process cluster, a few tasks, a Dask array, and a restart."""
import time

import dask.array as da

import velmor


def inc(x):
    return x + 1


def slow_square(x):
    time.sleep(0.05 * (x % 3))
    return x * x


def main():
    with velmor.Scheduler() as scheduler, velmor.Worker(scheduler, nthreads=4):
        with velmor.Client(scheduler) as client:
            print(client)

            futures = client.map(inc, range(10))
            print("map + gather:", client.gather(futures))

            data = client.scatter([10, 20, 30])
            total = client.submit(sum, data)
            print("scatter + submit:", total.result())

            x = da.ones((1000, 1000), chunks=(250, 250))
            print("dask array (x + x.T).mean(0).sum():", client.compute((x + x.T).mean(0).sum(), sync=True))

            print("as_completed:", [f.result() for f in velmor.as_completed(client.map(slow_square, range(6)))])

            before = client.submit(inc, 41)
            before.result()
            client.restart()
            print("after restart, an older future is", before.status)
            print("and a new one gives", client.submit(inc, 41).result())


if __name__ == "__main__":
    main()
