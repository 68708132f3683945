/*
 * Compresses to gzip in memory by streaming input through zlib's deflate. make() opens the stream,
 * write() may be called repeatedly and appends whatever output is ready, and finish() flushes the
 * rest and hands over the body. After that, or after being moved from, a writer refuses further
 * calls.
 */
#include "platform/prometheus/gzip.hpp"

#include <zlib.h>

namespace nusk::prometheus {

struct GzipWriter::State {
  // zlib's internal state points back at this struct, so it must not move; the State lives on the
  // heap and only its pointer moves.
  z_stream z{};
  std::string out;
  bool open = false;
  ~State() {
    if (open) deflateEnd(&z);
  }
};

GzipWriter::GzipWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
GzipWriter::GzipWriter(GzipWriter&&) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&&) noexcept = default;
GzipWriter::~GzipWriter() = default;

Result<GzipWriter> GzipWriter::make(int level) {
  auto s = std::make_unique<State>();
  // windowBits 15 + 16 asks zlib for a gzip wrapper; its default header has
  // no name, no comment, no extra field and mtime 0.
  int rc = deflateInit2(&s->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK)
    return make_error("gzip: deflateInit2 failed with code " + std::to_string(rc), ErrCode(kZlibErrors, rc));
  s->open = true;
  return GzipWriter(std::move(s));
}

namespace {

Status pump(z_stream& z, std::string& out, int flush) {
  char buf[16384];
  // Without a flush, a full buffer means more output may be waiting: 40000 bytes take three
  // passes, the last leaving room. Z_FINISH repeats until the stream ends.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return make_error("gzip: deflate failed", ErrCode(kZlibErrors, rc));
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
  } while (z.avail_out == 0 || (flush == Z_FINISH));
  return {};
}

}  // namespace

Status GzipWriter::write(std::string_view data) {
  if (!s_ || !s_->open) return make_error("gzip: writer is finished");
  while (!data.empty()) {
    // avail_in is 32 bits wide; feed very large inputs in pieces.
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s_->z.avail_in = static_cast<uInt>(n);
    NUSK_TRY(pump(s_->z, s_->out, Z_NO_FLUSH));
    data.remove_prefix(n);
  }
  return {};
}

Result<std::string> GzipWriter::finish() {
  if (!s_ || !s_->open) return make_error("gzip: writer is finished");
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  NUSK_TRY(pump(s_->z, s_->out, Z_FINISH));
  deflateEnd(&s_->z);
  // Keeps the destructor from ending the stream a second time.
  s_->open = false;
  return std::move(s_->out);
}

Result<std::string> gzip_compress(std::string_view data, int level) {
  auto w = NUSK_TRY(GzipWriter::make(level));
  NUSK_TRY(w.write(data));
  return w.finish();
}

}  // namespace nusk::prometheus
