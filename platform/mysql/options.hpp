#pragma once
// Client options of one MySQL-protocol server, parsed from a MySQL URL:
//
//   mysql://[user[:password]@][host][:port][/database][?key=value&...]
//
// user, password and database are percent-decoded; host may be an IPv4
// address, a name or a bracketed IPv6 address. Query keys:
//   pool_max         connections (and blocking threads) of the pool, default 10
//   connect_timeout  seconds, default 10 (connector backstop; the pool opens with
//                    no more than query_timeout, rounded up to whole seconds)
//   read_timeout     seconds, default 60 (connector backstop)
//   write_timeout    seconds, default 60 (connector backstop)
//   query_timeout    seconds, default 30: caller-side deadline of one call; a
//                    call over it is cancelled and its connection discarded
//   acquire_timeout  seconds, default 30: the longest wait for a free connection
//   compress         true|false, default false: protocol compression
//   ssl-mode         disabled|verify_identity, default disabled
//   ssl-ca           path of the trusted root certificate (PEM); required by
//                    verify_identity
// Unknown keys are refused so that a misspelt option never goes unnoticed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace nusk::mysql {

// TLS towards the server: always with a trusted root and with the server's
// certificate and name verified. Never downgraded to plaintext.
struct TlsOptions {
  std::string ca_path;
  bool operator==(const TlsOptions&) const = default;
};

struct Options {
  std::string user = "root";
  std::string password;
  std::string host = "127.0.0.1";
  uint16_t port = 3306;
  std::string database;
  uint32_t pool_max = 10;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds write_timeout{60};
  std::chrono::milliseconds query_timeout{30000};
  std::chrono::milliseconds acquire_timeout{30000};
  // A connection idle for longer is checked (pinged) before it is handed out.
  std::chrono::milliseconds idle_check_after{1000};
  bool compress = false;
  std::optional<TlsOptions> tls;

  // The URL form of these options with the password left out; safe to log.
  std::string redacted() const;
};

// Parses a MySQL URL. Errors name the URL in its redacted form only.
Result<Options> parse_url(std::string_view url);

// The URL with any password replaced by "***", for log lines and error texts;
// works on text that does not parse as well.
std::string redact_url(std::string_view url);

}  // namespace nusk::mysql
