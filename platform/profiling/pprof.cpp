/*
 * Exports a sampling report in two forms: an encoded pprof profile, and folded text lines that
 * render_flamegraph can read. Both walk the same stack counts, move return addresses back into
 * their calls before looking up symbols, and look up each distinct address once per export. The
 * pprof side refers to strings, functions, locations and mappings by number, so its helpers add an
 * entry on first use and hand out the same number afterwards.
 */
#include "platform/profiling/pprof.hpp"

#include <map>
#include <unordered_map>

#include "platform/proto/codec.hpp"

namespace nusk::profiling {

namespace pb {
// Field numbers of profile.proto.
struct ValueType {
  // Both are indexes into Profile::string_table, as are the other names, paths and label strings
  // in these messages.
  int64_t type = 0, unit = 0;
  NUSK_PROTO_MESSAGE(ValueType, NUSK_PROTO_FIELD(1, type, Int64), NUSK_PROTO_FIELD(2, unit, Int64));
};
struct Label {
  int64_t key = 0, str = 0, num = 0;
  NUSK_PROTO_MESSAGE(Label, NUSK_PROTO_FIELD(1, key, Int64), NUSK_PROTO_FIELD(2, str, Int64),
                     NUSK_PROTO_FIELD(3, num, Int64));
};
struct Sample {
  // Leaf first: the sampled address, then its callers.
  std::vector<uint64_t> location_id;
  std::vector<int64_t> value;
  std::vector<Label> label;
  NUSK_PROTO_MESSAGE(Sample, NUSK_PROTO_FIELD(1, location_id, UInt64), NUSK_PROTO_FIELD(2, value, Int64),
                     NUSK_PROTO_FIELD(3, label, Message));
};
struct Mapping {
  uint64_t id = 0, memory_start = 0, memory_limit = 0, file_offset = 0;
  int64_t filename = 0, build_id = 0;
  bool has_functions = false;
  NUSK_PROTO_MESSAGE(Mapping, NUSK_PROTO_FIELD(1, id, UInt64), NUSK_PROTO_FIELD(2, memory_start, UInt64),
                     NUSK_PROTO_FIELD(3, memory_limit, UInt64), NUSK_PROTO_FIELD(4, file_offset, UInt64),
                     NUSK_PROTO_FIELD(5, filename, Int64), NUSK_PROTO_FIELD(6, build_id, Int64),
                     NUSK_PROTO_FIELD(7, has_functions, Bool));
};
struct Line {
  uint64_t function_id = 0;
  int64_t line = 0;
  NUSK_PROTO_MESSAGE(Line, NUSK_PROTO_FIELD(1, function_id, UInt64), NUSK_PROTO_FIELD(2, line, Int64));
};
struct Location {
  uint64_t id = 0, mapping_id = 0, address = 0;
  // More than one entry when calls were inlined at this address, the innermost first.
  std::vector<Line> line;
  NUSK_PROTO_MESSAGE(Location, NUSK_PROTO_FIELD(1, id, UInt64), NUSK_PROTO_FIELD(2, mapping_id, UInt64),
                     NUSK_PROTO_FIELD(3, address, UInt64), NUSK_PROTO_FIELD(4, line, Message));
};
struct Function {
  uint64_t id = 0;
  int64_t name = 0, system_name = 0, filename = 0, start_line = 0;
  NUSK_PROTO_MESSAGE(Function, NUSK_PROTO_FIELD(1, id, UInt64), NUSK_PROTO_FIELD(2, name, Int64),
                     NUSK_PROTO_FIELD(3, system_name, Int64), NUSK_PROTO_FIELD(4, filename, Int64),
                     NUSK_PROTO_FIELD(5, start_line, Int64));
};
struct Profile {
  std::vector<ValueType> sample_type;
  std::vector<Sample> sample;
  std::vector<Mapping> mapping;
  std::vector<Location> location;
  std::vector<Function> function;
  std::vector<std::string> string_table;
  int64_t time_nanos = 0, duration_nanos = 0;
  ValueType period_type;
  int64_t period = 0;
  // The numbers are the wire format and must stay as they are; they jump from 6 to 9 because
  // fields 7 and 8 are not written.
  NUSK_PROTO_MESSAGE(Profile, NUSK_PROTO_FIELD(1, sample_type, Message), NUSK_PROTO_FIELD(2, sample, Message),
                     NUSK_PROTO_FIELD(3, mapping, Message), NUSK_PROTO_FIELD(4, location, Message),
                     NUSK_PROTO_FIELD(5, function, Message), NUSK_PROTO_FIELD(6, string_table, String),
                     NUSK_PROTO_FIELD(9, time_nanos, Int64), NUSK_PROTO_FIELD(10, duration_nanos, Int64),
                     NUSK_PROTO_FIELD(11, period_type, Message), NUSK_PROTO_FIELD(12, period, Int64));
};
}  // namespace pb

namespace {

// Gives each distinct string one index into the table. The format requires entry 0 to be the empty
// string, so the constructor adds it first. The table must outlive this object and be appended to
// only through it, since a new index is the table's current size.
class Strings {
 public:
  explicit Strings(std::vector<std::string>& table) : table_(table) { id(""); }
  int64_t id(const std::string& s) {
    auto [it, fresh] = ids_.emplace(s, static_cast<int64_t>(table_.size()));
    if (fresh) table_.push_back(s);
    return it->second;
  }

 private:
  std::vector<std::string>& table_;
  std::unordered_map<std::string, int64_t> ids_;
};

// A return address points after its call: look up the call itself.
uint64_t lookup_addr(const std::vector<uint64_t>& frames, size_t i) {
  // Frame 0 is the sampled address itself and stays as it is. For a five-byte call at 0x1000 the
  // return address 0x1005 becomes 0x1004, inside the call, even where the next instruction belongs
  // to another line or function. Zero is kept, as subtracting would wrap around.
  return i == 0 || frames[i] == 0 ? frames[i] : frames[i] - 1;
}

std::string stack_thread(const StackKey& k) {
  return k.thread_name.empty() ? std::to_string(k.thread_id) : k.thread_name;
}

}  // namespace

std::string encode_pprof(const Report& report, Symbols& symbols) {
  pb::Profile p;
  Strings s(p.string_table);
  p.sample_type.push_back({s.id("samples"), s.id("count")});
  // The order of the sample types fixes the order of the numbers in each sample's value.
  p.sample_type.push_back({s.id("cpu"), s.id("nanoseconds")});
  p.period_type = {s.id("cpu"), s.id("nanoseconds")};
  // Nanoseconds per sample: 100 Hz gives 10,000,000. Without a frequency the period is 0, and so
  // is every cpu value.
  const int64_t period = report.frequency > 0 ? 1'000'000'000LL / report.frequency : 0;
  p.period = period;
  p.time_nanos = report.time_nanos;
  p.duration_nanos = report.duration_nanos;

  auto images = symbols.images();
  // Ids start at 1 throughout, because 0 means "none" in the format; here the id is the image's
  // index plus one.
  for (size_t i = 0; i < images.size(); ++i)
    p.mapping.push_back(pb::Mapping{i + 1, images[i].start, images[i].limit, images[i].offset,
                                    s.id(images[i].path), 0, true});
  std::unordered_map<uint64_t, uint64_t> loc_ids;
  std::map<std::string, uint64_t> fn_ids;
  // Functions are told apart by name only; the first symbol seen with a name supplies the file.
  auto function_id = [&](const Symbol& sym) {
    auto [it, fresh] = fn_ids.emplace(sym.name, p.function.size() + 1);
    if (fresh) {
      int64_t name = s.id(sym.name);
      p.function.push_back(pb::Function{it->second, name, name, s.id(sym.file), 0});
    }
    return it->second;
  };
  auto location_id = [&](uint64_t addr) {
    // The id is taken before the location is appended. That works because nothing in between adds
    // to p.location, so ids stay equal to position plus one.
    auto [it, fresh] = loc_ids.emplace(addr, p.location.size() + 1);
    if (fresh) {
      pb::Location loc;
      loc.id = it->second;
      loc.address = addr;
      // The limit is exclusive. An address outside every image keeps mapping id 0.
      for (size_t m = 0; m < images.size(); ++m)
        if (addr >= images[m].start && addr < images[m].limit) loc.mapping_id = m + 1;
      auto syms = symbols.lookup(addr);
      // An address without symbols still gets a line, so that it shows up under a placeholder
      // name.
      if (syms.empty()) syms.push_back(Symbol{"<unknown>", "", 0});
      for (const auto& sym : syms) loc.line.push_back(pb::Line{function_id(sym), sym.line});
      p.location.push_back(std::move(loc));
    }
    return it->second;
  };
  const int64_t thread_key = s.id("thread");
  for (const auto& [key, count] : report.counts) {
    pb::Sample sample;
    for (size_t i = 0; i < key.frames.size(); ++i)
      sample.location_id.push_back(location_id(lookup_addr(key.frames, i)));
    // Three samples at 100 Hz give 3 and 30,000,000 ns.
    sample.value = {static_cast<int64_t>(count), static_cast<int64_t>(count) * period};
    sample.label.push_back(pb::Label{thread_key, s.id(stack_thread(key)), 0});
    p.sample.push_back(std::move(sample));
  }
  return proto::encode(p);
}

// Produces lines such as "worker;main;work 12", with the thread as the outermost frame. Threads
// with the same name are therefore merged, while unnamed ones stay apart by id.
std::vector<std::string> fold_stacks(const Report& report, Symbols& symbols) {
  // Stacks that differ in addresses but read the same by name add up here, and the map returns the
  // lines sorted.
  std::map<std::string, uint64_t> folded;
  std::unordered_map<uint64_t, std::vector<Symbol>> cache;
  for (const auto& [key, count] : report.counts) {
    std::string line = stack_thread(key);
    // Frames are stored leaf first and written root first. Decrementing inside the test lets the
    // unsigned index reach 0 without wrapping.
    for (size_t i = key.frames.size(); i-- > 0;) {
      uint64_t a = lookup_addr(key.frames, i);
      auto it = cache.find(a);
      // Empty results are cached too, so an unknown address is not looked up again.
      if (it == cache.end()) it = cache.emplace(a, symbols.lookup(a)).first;
      if (it->second.empty()) {
        line += ";<unknown>";
        continue;
      }
      // Outermost first: the containing function, then what is inlined into it.
      for (size_t k = it->second.size(); k-- > 0;) line += ";" + it->second[k].name;
    }
    folded[line] += count;
  }
  std::vector<std::string> out;
  out.reserve(folded.size());
  for (const auto& [line, count] : folded) out.push_back(line + " " + std::to_string(count));
  return out;
}

}  // namespace nusk::profiling
