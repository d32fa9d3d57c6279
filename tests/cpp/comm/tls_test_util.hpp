// Certificate material for the TLS and WebSocket tests: generated in-test, written to a
// per-test directory (0700), key files 0600.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "comm/tls.hpp"

namespace velmor_comm::testing_util {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-tls-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    ::chmod(tmpl.c_str(), 0700);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `text` to `name` in the directory with `mode`; returns the path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string p = path_ + "/" + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("open " + p);
    ::fchmod(fd, mode);
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed certificate (also usable as its own CA file) and its key, on disk.
struct Material {
  std::string cert_pem;
  std::string key_pem;
  std::string cert;  // path
  std::string key;   // path, 0600
};

inline Material make_material(const TempDir& dir, const std::string& stem,
                              const std::vector<std::string>& names = {"127.0.0.1", "localhost", "velmor-ws-mtls"}) {
  auto r = generate_self_signed_pems(names);
  if (!r.ok()) throw std::runtime_error(r.error().text);
  Material m;
  m.cert_pem = r->first;
  m.key_pem = r->second;
  m.cert = dir.write(stem + ".crt", m.cert_pem);
  m.key = dir.write(stem + ".key", m.key_pem, 0600);
  return m;
}

inline TlsConfig config_of(const std::optional<std::string>& cert, const std::optional<std::string>& key,
                           const std::optional<std::string>& ca, bool require_client_auth = false) {
  auto c = TlsConfig::from_files(cert, key, ca);
  if (!c.ok()) throw std::runtime_error(c.error().text);
  c->require_client_auth = require_client_auth;
  return std::move(c).value();
}

}  // namespace velmor_comm::testing_util
