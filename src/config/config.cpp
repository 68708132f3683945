/*
 * Maps the TOML text of the service configuration onto a MetaServiceConfig and derives size, time
 * and concurrency limits from the loaded values. Each section reader lists its keys as Field
 * entries bound to members of one record and hands them to toml::read_struct; read_root joins the
 * sections. from_toml_str runs the steps in a fixed order: parse, mark the secrets, map the
 * fields, then fill in absent optional sections. The masking functions work on raw text, because
 * an error may have to quote a line before any parsed document exists.
 */
#include "src/config/config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/base/file.hpp"
#include "platform/base/utf8.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/mysql/options.hpp"
#include "platform/toml/toml.hpp"

namespace nusk::config {
namespace {

using nusk_system::readable::saturating_f64_to_u64;
using toml::Field;
using toml::Node;

// Field builders: each reads one value by its type into a record member.
Field text(std::string_view name, std::string& dst, bool required = true) {
  // The reader captures dst by reference, here and in the builders below, so a Field must not
  // outlive the record it fills. The section readers keep their fields in a local array for that
  // reason.
  return {name,
          [&dst](const Node& n) -> Status {
            dst = NUSK_TRY(n.as_string());
            return {};
          },
          required};
}
Field boolean(std::string_view name, bool& dst, bool required = true) {
  return {name,
          [&dst](const Node& n) -> Status {
            dst = NUSK_TRY(n.as_bool());
            return {};
          },
          required};
}
Field i64(std::string_view name, int64_t& dst, bool required = true) {
  return {name,
          [&dst](const Node& n) -> Status {
            dst = NUSK_TRY(n.as_i64());
            return {};
          },
          required};
}
Field u64(std::string_view name, uint64_t& dst, bool required = true) {
  return {name,
          [&dst](const Node& n) -> Status {
            dst = NUSK_TRY(n.as_u64());
            return {};
          },
          required};
}
Field f64(std::string_view name, double& dst, bool required = true) {
  return {name,
          [&dst](const Node& n) -> Status {
            dst = NUSK_TRY(n.as_f64());
            return {};
          },
          required};
}
Field size(std::string_view name, ReadableSize& dst, bool required = true) {
  return {name,
          [&dst](const Node& n) -> Status {
            dst = NUSK_TRY(ReadableSize::from_toml(n));
            return {};
          },
          required};
}
Field duration(std::string_view name, ReadableDuration& dst, bool required = true) {
  return {name,
          [&dst](const Node& n) -> Status {
            dst = NUSK_TRY(ReadableDuration::from_toml(n));
            return {};
          },
          required};
}
// Periods and tick divisors that a loop cannot run with: zero is refused here
// rather than left to stop a timer or divide by zero later. A period that its
// loop takes in whole milliseconds must hold at least one.
Field u64_above_zero(std::string_view name, uint64_t& dst, bool required = true) {
  return {name,
          [&dst](const Node& n) -> Status {
            // The value is held in a local until it has passed the check, so a refused zero does
            // not overwrite the default in dst.
            uint64_t v = NUSK_TRY(n.as_u64());
            if (v == 0) return std::unexpected(n.invalid_value("an integer above zero"));
            dst = v;
            return {};
          },
          required};
}
// Exact refuses only a zero duration; WholeMillis also refuses one that is above zero but comes to
// 0 in whole milliseconds.
enum class Period { Exact, WholeMillis };
Field duration_above_zero(std::string_view name, ReadableDuration& dst, bool required = true,
                          Period period = Period::Exact) {
  return {name,
          [&dst, period](const Node& n) -> Status {
            ReadableDuration v = NUSK_TRY(ReadableDuration::from_toml(n));
            // This test comes first and also catches zero, so a WholeMillis field reports the 1ms
            // minimum for both cases.
            if (period == Period::WholeMillis && v.as_millis() == 0)
              return std::unexpected(n.invalid_value("a duration of at least 1ms"));
            if (v.is_zero()) return std::unexpected(n.invalid_value("a duration above zero"));
            dst = v;
            return {};
          },
          required};
}
// Nests one section reader in another: the reader fills dst in place, so members whose keys are
// optional and absent keep the defaults dst was built with.
template <class T>
Field record(std::string_view name, T& dst, Status (*read)(const Node&, T&), bool required = true) {
  return {name, [&dst, read](const Node& n) { return read(n, dst); }, required};
}
template <class T>
Field optional_record(std::string_view name, std::optional<T>& dst, Status (*read)(const Node&, T&)) {
  // The optional gets its value only when the key is present, as emplace runs inside the reader.
  // An absent section leaves it empty, and from_toml_str fills it later.
  return {name, [&dst, read](const Node& n) { return read(n, dst.emplace()); }, false};
}

Status read_s3(const Node& n, S3ConfigWithBucket& c) {
  // The order of the entries is also the order of the positional form. secret_key stands at index
  // 3, counting from 0, and mark_secrets relies on that index, so the two must change together.
  const Field fields[] = {
      text("endpoint", c.endpoint),
      text("region", c.region),
      text("access_key", c.access_key),
      text("secret_key", c.secret_key),
      boolean("use_path_style", c.use_path_style),
      text("bucket", c.bucket),
      text("prefix", c.prefix),
  };
  return toml::read_struct(n, "S3ConfigWithBucket", fields);
}

Status read_worker_node(const Node& n, WorkerNodeConfig& c) {
  // Only the check interval drives a loop and must hold a whole millisecond; the down timeout may
  // be zero.
  const Field fields[] = {
      duration_above_zero("health_check_interval", c.health_check_interval, true, Period::WholeMillis),
      duration("worker_node_down_timeout", c.worker_node_down_timeout),
  };
  return toml::read_struct(n, "WorkerNodeConfig", fields);
}

Status read_metrics(const Node& n, MetricsConfig&) { return toml::read_struct(n, "MetricsConfig", {}); }

Status read_leveled(const Node& n, LeveledCompactionConfig& c) {
  // Plain u64 fields, because 0 is a valid setting here that turns a trigger off.
  const Field fields[] = {
      u64("l0_compaction_fragments", c.l0_compaction_fragments),
      u64("l0_compaction_segs", c.l0_compaction_segs),
      u64("l1_compaction_fragments", c.l1_compaction_fragments),
      u64("l1_compaction_segs", c.l1_compaction_segs),
  };
  return toml::read_struct(n, "LeveledCompactionConfig", fields);
}

Status read_merge(const Node& n, MergeStrategyConfig& c) {
  const Field fields[] = {
      u64_above_zero("merge_check_tick", c.merge_check_tick),
      f64("merge_threshold", c.merge_threshold),
      f64("write_qps", c.write_qps),
  };
  return toml::read_struct(n, "MergeStrategyConfig", fields);
}

// Every key of the shard section has a default, so none is required and the
// positional form may stop after any element.
Status read_shard(const Node& n, ShardConfig& c) {
  const Field fields[] = {
      size("max_size", c.max_size, false),
      boolean("auto_compaction", c.auto_compaction, false),
      i64("compaction_concurrency_shard", c.compaction_concurrency_shard, false),
      f64("split_threshold", c.split_threshold, false),
      f64("split_by_append_factor", c.split_by_append_factor, false),
      boolean("enable_split", c.enable_split, false),
      record("leveled_compaction", c.leveled_compaction, read_leveled, false),
      boolean("enable_merge", c.enable_merge, false),
      record("merge_strategy", c.merge_strategy, read_merge, false),
      duration_above_zero("patrol_interval", c.patrol_interval, false),
      u64("shard_no_heartbeat_tick", c.shard_no_heartbeat_tick, false),
      u64("shard_scheduler_runner_cnt", c.shard_scheduler_runner_cnt, false),
  };
  return toml::read_struct(n, "ShardConfig", fields);
}

Status read_reader_pool(const Node& n, ReaderPoolConfig& c) {
  // A ttl of 0 is accepted, but the cleanup interval is a loop period and must be above zero.
  const Field fields[] = {
      u64("ttl_seconds", c.ttl_seconds),
      u64_above_zero("cleanup_interval_seconds", c.cleanup_interval_seconds),
      text("scheduling_strategy", c.scheduling_strategy),
  };
  return toml::read_struct(n, "ReaderPoolConfig", fields);
}

Status read_cache_scheduling(const Node& n, CacheSchedulingConfig& c) {
  const Field fields[] = {
      text("strategy", c.strategy),
      u64("max_retry_attempts", c.max_retry_attempts),
      u64("warmup_timeout_ms", c.warmup_timeout_ms),
  };
  return toml::read_struct(n, "CacheSchedulingConfig", fields);
}

Status read_root(const Node& n, MetaServiceConfig& c) {
  // Only s3 and shard must be present. The other keys may be missing, and their members then keep
  // the defaults of MetaServiceConfig.
  const Field fields[] = {
      {"zemra_servers",
       [&c](const Node& v) -> Status {
         // The list from the file replaces the default server entry instead of adding to it.
         c.zemra_servers = NUSK_TRY(v.as_string_list());
         return {};
       },
       false},
      text("cert_path", c.cert_path, false),
      text("addr", c.addr, false),
      text("advertise_addr", c.advertise_addr, false),
      text("status_addr", c.status_addr, false),
      text("advertise_status_addr", c.advertise_status_addr, false),
      text("kx_addr", c.kx_addr, false),
      optional_record("reader_pool", c.reader_pool, read_reader_pool),
      optional_record("cache_scheduling", c.cache_scheduling, read_cache_scheduling),
      record("s3", c.s3, read_s3),
      record("shard", c.shard, read_shard),
      record("worker_node", c.worker_node, read_worker_node, false),
      record("metrics", c.metrics, read_metrics, false),
  };
  return toml::read_struct(n, "MetaServiceConfig", fields);
}

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The file as text: a failure reads "No such file or directory (os error 2)".
Result<std::string> read_text_file(const std::string& path) {
  Result<std::string> out = read_file(path);
  // The value of the error code is taken as an errno number, which gives both the message and the
  // number shown.
  if (!out) return make_error(os_error(static_cast<int>(out.error().code().value())));
  if (!is_utf8(*out)) return make_error("stream did not contain valid UTF-8");
  return out;
}

// Rounding up keeps a fractional limit from being met one byte early. A negative or NaN product
// gives 0, and one too large for uint64_t gives its maximum.
uint64_t ceil_bytes(double v) { return saturating_f64_to_u64(std::ceil(v)); }

// The password of every URL in `text` masked: a URL runs from its scheme to
// the end of its string (a quote that is not escaped) or of the text.
std::string mask_url_passwords(std::string_view text) {
  std::string out;
  // Marks the end of the input already written to out. The text between done and the next URL is
  // copied unchanged.
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    // This separator lies inside a URL that was already masked as a whole, so handling it again
    // would write its text twice.
    if (sep < done) continue;
    size_t start = sep;
    while (start > done && (std::isalnum(static_cast<unsigned char>(text[start - 1])) ||
                            text[start - 1] == '+' || text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    size_t end = sep + 3;
    while (end < text.size() && text[end] != '"' && text[end] != '\'') {
      // A backslash takes the next character with it, so an escaped quote inside a password does
      // not end the URL early and leave the rest unmasked. If the text ends in a backslash, end
      // runs one past it, which the min below corrects.
      if (text[end] == '\\') ++end;
      ++end;
    }
    end = std::min(end, text.size());
    out += text.substr(done, start - done);
    out += mysql::redact_url(text.substr(start, end - start));
    done = end;
  }
  out += text.substr(done);
  return out;
}

// The value assigned to `secret_key` masked, wherever the key stands.
std::string mask_secret_key(std::string_view text) {
  constexpr std::string_view kKey = "secret_key";
  std::string out(text);
  // Searching inside out stays valid although values change length, because a replacement happens
  // behind the key and the next search starts right after that key.
  for (size_t k = out.find(kKey); k != std::string::npos; k = out.find(kKey, k + kKey.size())) {
    size_t i = k + kKey.size();
    if (i < out.size() && (out[i] == '"' || out[i] == '\'')) ++i;  // a quoted key
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    // Without an equals sign this is a mere mention of the name, such as in a message, and there
    // is no value to mask.
    if (i >= out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    size_t end = toml::written_value_end(out, i);
    // Nothing is written after the equals sign, so there is nothing to replace.
    if (end == i) continue;
    bool quoted = out[i] == '"' || out[i] == '\'';
    // Only the value is replaced, so the key and what follows stay readable: secret_key = "abc"
    // becomes secret_key = "***". A single-quoted value also comes out in double quotes.
    out.replace(i, end - i, quoted ? "\"***\"" : "***");
  }
  return out;
}

// Every string of `text` masked: for a line of the positional `s3` form
// that could not be parsed, whose secret key is one of its strings.
std::string mask_strings(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Text outside strings is copied as it is, so s3 = ["e", 'k'] becomes s3 = ["***", '***'] and
    // still shows where the syntax broke.
    if (text[i] != '"' && text[i] != '\'') {
      out += text[i++];
      continue;
    }
    size_t end = toml::written_value_end(text, i);
    out += text[i] == '"' ? "\"***\"" : "'***'";
    i = end;
  }
  return out;
}

bool is_positional_s3(std::string_view line) {
  // Accepts s3, an equals sign and an opening bracket with blanks or tabs between them. A longer
  // key such as s3x = [ fails, because the character after s3 is not the equals sign.
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || !line.substr(i).starts_with("s3")) return false;
  i = line.find_first_not_of(" \t", i + 2);
  if (i == std::string_view::npos || line[i] != '=') return false;
  i = line.find_first_not_of(" \t", i + 1);
  return i != std::string_view::npos && line[i] == '[';
}

// The configuration holds the database passwords (in the URLs of
// `zemra_servers`) and the object-storage secret key: no error report of the
// reader shows them. Once the document is parsed, the secret key's value is
// marked as such in it; before, a line that cannot be parsed is masked by
// its form.
toml::Redact secret_redaction(std::shared_ptr<const bool> parsed) {
  // The flag is shared and not copied by value, so the redactor given to the parser sees the
  // change when from_toml_str sets it after parsing.
  return [parsed](std::string_view text) {
    std::string out = mask_secret_key(mask_url_passwords(text));
    // Before parsing there is no element position to go by, so the strings of such a line are
    // masked together. Afterwards the marked value hides the key, and the other strings may be
    // shown.
    if (!*parsed && is_positional_s3(out)) out = mask_strings(out);
    return out;
  };
}

// Must run after parsing and before read_root, whose type errors may quote values from the
// document. It handles both forms of the section, table and array.
void mark_secrets(toml::Document& doc) {
  for (const auto& [key, s3] : doc.root().entries()) {
    if (key != "s3") continue;
    if (s3.is_table()) {
      for (const auto& [k, v] : s3.entries())
        if (k == "secret_key") doc.mark_secret(v);
    } else if (s3.is_array() && s3.value().elements.size() > 3) {
      // Index 3 is the place of secret_key in the field list of read_s3. An array of three
      // elements or fewer stops before it and holds no secret key to mark.
      doc.mark_secret(s3.positional(3, "secret_key"));
    }
  }
}

}  // namespace

// With the defaults this is 4294967296 * 0.75 = 3221225472 bytes.
uint64_t ShardConfig::split_threshold_bytes() const {
  return ceil_bytes(static_cast<double>(max_size.bytes) * split_threshold);
}

// Starts from the rounded threshold but is not rounded again. The defaults give 3221225472 * 0.5 =
// 1610612736.
double ShardConfig::lowered_split_threshold_bytes() const {
  return static_cast<double>(split_threshold_bytes()) * split_by_append_factor;
}

// Both forms include the limit itself. With the defaults a shard of 2 GiB is split in the lowered
// form, but not in the full form, which needs 3 GiB.
bool ShardConfig::should_split(uint64_t estimated_bytes, bool lowered) const {
  if (lowered) return static_cast<double>(estimated_bytes) >= lowered_split_threshold_bytes();
  return estimated_bytes >= split_threshold_bytes();
}

// The defaults give 4294967296 * 0.2 = 858993459.2, rounded up to 858993460.
uint64_t ShardConfig::merge_candidate_bytes() const {
  return ceil_bytes(static_cast<double>(max_size.bytes) * merge_strategy.merge_threshold);
}

// The factor 0.8 keeps the bound under the full split threshold: the defaults give 2576980378
// against 3221225472, so a merge does not at once produce a shard that meets the full split test.
uint64_t ShardConfig::merge_size_bound_bytes() const {
  return ceil_bytes(static_cast<double>(max_size.bytes) * split_threshold * 0.8);
}

// A negative setting returns before the cast to unsigned matters. A setting of 0 allows no
// compaction, and 2 allows a new one while 0 or 1 are running.
bool ShardConfig::compaction_allowed(uint64_t running) const {
  return compaction_concurrency_shard < 0 || running < static_cast<uint64_t>(compaction_concurrency_shard);
}

uint64_t ShardConfig::patrol_interval_ms() const { return patrol_interval.as_millis(); }

uint64_t ShardConfig::no_heartbeat_limit_ms() const {
  uint64_t ms = patrol_interval_ms();
  // Dividing the maximum tests for overflow without causing it, and the zero test before it
  // prevents a division by zero. A tick of 0 gives a limit of 0; the defaults give 10000 * 4 =
  // 40000 ms.
  if (shard_no_heartbeat_tick != 0 && ms > std::numeric_limits<uint64_t>::max() / shard_no_heartbeat_tick)
    return std::numeric_limits<uint64_t>::max();
  return ms * shard_no_heartbeat_tick;
}

bool CacheSchedulingConfig::is_round_robin() const {
  std::string lower = strategy;
  // std::tolower is undefined for negative values other than EOF, so the lambda takes an unsigned
  // char. "Round_Robin" matches after lowering, "round-robin" does not.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return lower == "round_robin" || lower == "roundrobin";
}

Result<MetaServiceConfig> MetaServiceConfig::from_toml_str(std::string_view text,
                                                           std::vector<std::string>* unknown_keys) {
  // False while parsing, so the redactor uses its stricter masking for lines that cannot be
  // parsed. It is set once the document exists, just before the secret value is marked.
  auto parsed = std::make_shared<bool>(false);
  toml::Document doc = NUSK_TRY(toml::Document::parse(std::string(text), secret_redaction(parsed)));
  *parsed = true;
  mark_secrets(doc);
  MetaServiceConfig c;
  NUSK_TRY(read_root(doc.root(), c));
  // An absent section gets the record's defaults here, so callers of a successful load can read
  // both optionals without testing them.
  if (!c.reader_pool) c.reader_pool.emplace();
  if (!c.cache_scheduling) c.cache_scheduling.emplace();
  // Runs after read_root, because only the mapping shows which keys the schema does not use. On an
  // earlier error the caller's list is left as it was.
  if (unknown_keys) *unknown_keys = doc.skipped_keys();
  return c;
}

Result<MetaServiceConfig> MetaServiceConfig::load(const std::string& path,
                                                  std::vector<std::string>* unknown_keys) {
  // Only a failed read gets the path added as context; errors from parsing or mapping are returned
  // as from_toml_str reports them.
  auto text = read_text_file(path);
  if (!text)
    return std::unexpected(std::move(text).error().context("cannot read the configuration file " + path));
  return from_toml_str(*text, unknown_keys);
}

}  // namespace nusk::config
