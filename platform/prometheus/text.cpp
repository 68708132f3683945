/*
 * Turns metric families into exposition text appended to a caller's string. encode_text first has
 * check examine the whole family and then writes the HELP and TYPE lines followed by the samples,
 * so a refused family adds no output. Each sample line is put together by append_sample from name,
 * suffix, labels and value. Integers and doubles are formatted separately, which keeps large
 * counts exact.
 */
#include "platform/prometheus/text.hpp"

#include <charconv>
#include <cmath>

namespace nusk::prometheus {

namespace {

// NaN and infinities are spelled out because to_chars would write nan and inf, not the spellings
// of this format.
void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    // Without a precision argument, to_chars gives the shortest text that reads back as the same
    // double, so 0.1 + 0.2 becomes 0.30000000000000004.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

void append_value(std::string& out, const SampleValue& v) {
  // The longest 64-bit integers take 20 characters, as in -9223372036854775808, so to_chars cannot
  // run out of room here.
  char buf[24];
  std::to_chars_result r;
  switch (v.kind()) {
    case SampleValue::Kind::Signed:
      r = std::to_chars(buf, buf + sizeof buf, v.as_i64());
      break;
    case SampleValue::Kind::Unsigned:
      r = std::to_chars(buf, buf + sizeof buf, v.as_u64());
      break;
    case SampleValue::Kind::Double:
      // append_double has already written to out and r is still unset, so this case must return
      // before the final append.
      append_double(out, v.as_double());
      return;
  }
  out.append(buf, r.ptr);
}

// quote is true for label values, which stand between double quotes, and false for help text,
// where a double quote is written as it is.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// The extra pair goes last and is written unescaped, so it must hold text that needs no escaping,
// such as a formatted bound. With code="200" and le 0.1 the result is {code="200",le="0.1"}; with
// no pairs at all the braces are left out.
void append_labels(std::string& out, const std::vector<LabelPair>& labels, std::string_view extra_name = {},
                   std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const LabelPair& lp : labels) {
    if (!first) out += ',';
    first = false;
    out += lp.name;
    out += "=\"";
    append_escaped(out, lp.value, true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void append_sample(std::string& out, std::string_view name, std::string_view suffix,
                   const std::vector<LabelPair>& labels, const SampleValue& v,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  append_labels(out, labels, extra_name, extra_value);
  out += ' ';
  append_value(out, v);
  out += '\n';
}

Status check(const MetricFamily& f) {
  if (!valid_metric_name(f.name)) return make_error("invalid metric name '" + f.name + "'");
  if (f.metrics.empty()) return make_error("MetricFamily " + f.name + " has no metrics");
  for (const Metric& m : f.metrics) {
    for (const LabelPair& lp : m.labels) {
      if (!valid_label_name(lp.name))
        return make_error("invalid label name '" + lp.name + "' in metric family " + f.name);
      if (f.type == MetricType::Histogram && lp.name == "le")
        return make_error("label name 'le' is reserved in histogram " + f.name);
    }
    // The value that matches the family's type must be present, because encode_text dereferences
    // that optional without testing it again.
    bool ok = false;
    switch (f.type) {
      case MetricType::Counter:
        ok = m.counter.has_value();
        break;
      case MetricType::Gauge:
        ok = m.gauge.has_value();
        break;
      case MetricType::Untyped:
        ok = m.untyped.has_value();
        break;
      case MetricType::Histogram:
        ok = m.histogram.has_value();
        break;
    }
    if (!ok)
      return make_error("expected " + std::string(type_name(f.type)) + " in metric of family " + f.name);
  }
  return {};
}

}  // namespace

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

Status encode_text(const MetricFamily& f, std::string& out) {
  // Returns the error before the first append, which is what keeps a failing family out of the
  // text.
  NUSK_TRY(check(f));
  out += "# HELP ";
  out += f.name;
  out += ' ';
  append_escaped(out, f.help, false);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += type_name(f.type);
  out += '\n';
  for (const Metric& m : f.metrics) {
    switch (f.type) {
      case MetricType::Counter:
        append_sample(out, f.name, "", m.labels, *m.counter);
        break;
      case MetricType::Gauge:
        append_sample(out, f.name, "", m.labels, *m.gauge);
        break;
      case MetricType::Untyped:
        append_sample(out, f.name, "", m.labels, *m.untyped);
        break;
      case MetricType::Histogram: {
        const HistogramSample& h = *m.histogram;
        bool inf_seen = false;
        for (const Bucket& b : h.buckets) {
          std::string le = format_double(b.upper_bound);
          append_sample(out, f.name, "_bucket", m.labels, b.cumulative_count, "le", le);
          inf_seen = inf_seen || (std::isinf(b.upper_bound) && b.upper_bound > 0);
        }
        // Observers' buckets stop at the last finite bound, so the closing +Inf line is derived
        // from the sample count. A family that already brings a +Inf bucket does not get a second
        // one.
        if (!inf_seen) append_sample(out, f.name, "_bucket", m.labels, h.sample_count, "le", "+Inf");
        append_sample(out, f.name, "_sum", m.labels, h.sample_sum);
        append_sample(out, f.name, "_count", m.labels, h.sample_count);
        break;
      }
    }
  }
  return {};
}

Status encode_text(const std::vector<MetricFamily>& families, std::string& out) {
  // Stops at the first family that fails; those after it are not encoded.
  for (const MetricFamily& f : families) NUSK_TRY(encode_text(f, out));
  return {};
}

}  // namespace nusk::prometheus
