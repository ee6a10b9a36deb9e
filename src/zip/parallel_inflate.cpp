// The threads of InflateParallel start and end inside that call: workers
// decode chunks ahead, the calling thread puts their output in order.
#include "zip/parallel_inflate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "zip/codec.h"

namespace zip {
namespace {

using deflate::BitInput;
using deflate::BlockStart;
using deflate::Decoder;
using deflate::kMarker;
using deflate::kMaxMatch;
using deflate::kWindowSize;
using deflate::Status;

// Sequential decoding feeds and takes this much at a time, as zip::Read
// does with Unzip's buffer: the backend's damage offset depends on it.
constexpr std::size_t kSequentialBuffer = 256 * 1024;
// Each decoder reads the compressed bytes through a window this large.
constexpr std::size_t kInputWindow = 256 * 1024;
// The first chunk's output per 100 input bytes that keeps the parallel
// decode going: literal-heavy data, not stored blocks (100) nor text that
// shrank to half or less.
constexpr std::uint64_t kParallelRatioPercent[2] = {102, 200};

sys::Error Corrupt(std::uint64_t offset) {
  return sys::Error::Failure("flate: corrupt input before offset " + std::to_string(offset));
}
sys::Error UnexpectedEof() { return sys::Error::Failure("unexpected EOF"); }

// CRC-32 arithmetic on polynomials over GF(2), bit-reflected as the
// checksum is: bit 31 holds x^0.
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320u;

std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kCrcPolynomial : b >> 1;
  }
  return product;
}

// x^(8 n) mod P: the factor that moves a CRC past n zero bytes.
std::uint32_t ShiftFactor(std::uint64_t n) {
  std::uint32_t power = 1u << 30;  // x^1; squared below into x^(2^k)
  for (int k = 0; k < 3; ++k) power = MultiplyModP(power, power);  // x^8
  std::uint32_t factor = 1u << 31;                                 // x^0
  for (; n != 0; n >>= 1) {
    if (n & 1) factor = MultiplyModP(power, factor);
    power = MultiplyModP(power, power);
  }
  return factor;
}

// A run of decoded symbols handed from a worker to the calling thread. The
// buffer begins with up to 32 KiB of history, then [begin, end) is new.
// Wide pieces hold 16-bit symbols with markers, narrow ones bytes.
struct Piece {
  std::unique_ptr<std::uint8_t[]> memory;
  bool wide = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t crc = 0;  // narrow pieces: of [begin, end)
  std::uint8_t* narrow() { return memory.get(); }
  std::uint16_t* wide16() { return reinterpret_cast<std::uint16_t*>(memory.get()); }
};

struct Chunk {
  std::uint64_t index = 0;
  std::uint64_t range_begin = 0;  // bits
  std::uint64_t range_end = 0;
  bool started = false;  // the start is decided: found (and decoding), or none
  std::optional<BlockStart> start;
  std::deque<Piece> pieces;
  bool done = false;
  Status end_status = Status::kBlockEnd;  // kBlockEnd: a block ended at or past range_end
  std::uint64_t end_bit = 0;
  std::atomic<bool> cancelled{false};
};

class ParallelInflater {
 public:
  ParallelInflater(const deflate::ReadFn& read, std::uint64_t size, const InflateSink& sink,
                   const ParallelInflateOptions& options)
      : read_(read), size_(size), sink_(sink), options_(options) {
    chunk_count_ = (size + options.chunk_size - 1) / options.chunk_size;
    in_flight_ = options.threads + 1;
    slots_.resize(in_flight_);
  }

  // Returns true when the stream was decoded to its end; false when the
  // sequential decoder must go on (damage, a read error, data cut short,
  // data that shrank too much), with *sink_error set when the sink failed.
  bool Run(sys::Error* sink_error, InflateResult* result);

 private:
  // Worker side.
  void WorkerLoop();
  void Process(std::uint64_t index, const std::shared_ptr<Chunk>& chunk);
  enum class Attempt { kPublished, kFailedEarly };
  Attempt Decode(std::uint64_t index, Chunk* chunk, BitInput* in, Decoder* decoder,
                 const std::optional<BlockStart>& start);
  bool Publish(Chunk* chunk, const std::optional<BlockStart>& start, Piece piece);
  void Finish(Chunk* chunk, const std::optional<BlockStart>& start, Piece piece, Status status,
              std::uint64_t end_bit);
  Piece NewPiece(bool wide);
  void Recycle(Piece piece);

  // Calling thread side.
  std::shared_ptr<Chunk> WaitStarted(std::uint64_t index);
  bool Matches(Chunk* chunk, std::uint64_t bit);
  void Release(std::uint64_t index);
  bool Follow(Chunk* chunk, sys::Error* sink_error, Status* status, std::uint64_t* end_bit);
  bool Emit(const std::uint8_t* data, std::size_t size, std::uint32_t crc, sys::Error* sink_error);
  bool DecodeOn(std::uint64_t from_bit, std::uint64_t* index, sys::Error* sink_error,
                bool* stream_end, std::uint64_t* end_bit);

  const deflate::ReadFn& read_;
  const std::uint64_t size_;
  const InflateSink& sink_;
  const ParallelInflateOptions options_;
  // Chunks are numbered from the stream's start; a recorded size can make
  // that count huge, so only those in flight have a slot (index modulo).
  std::uint64_t chunk_count_ = 0;
  std::size_t in_flight_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Chunk>> slots_;
  std::uint64_t next_to_start_ = 0;  // next chunk a worker takes
  std::uint64_t oldest_ = 0;         // oldest chunk not yet released
  bool stop_ = false;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_narrow_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_wide_;

  // Output so far, on the calling thread.
  InflateResult out_;
  std::vector<std::uint8_t> history_;  // the last bytes handed out, up to 32 KiB
  std::vector<std::uint8_t> scratch_;  // wide pieces with their markers replaced
};

Piece ParallelInflater::NewPiece(bool wide) {
  Piece piece;
  piece.wide = wide;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& pool = wide ? free_wide_ : free_narrow_;
    if (!pool.empty()) {
      piece.memory = std::move(pool.back());
      pool.pop_back();
    }
  }
  if (!piece.memory) {
    const std::size_t symbols = kWindowSize + options_.piece_size + kMaxMatch + deflate::kCopySlack;
    piece.memory.reset(new (std::nothrow) std::uint8_t[symbols * (wide ? 2 : 1)]);
  }
  return piece;  // without memory when there is none: the caller gives up
}

void ParallelInflater::Recycle(Piece piece) {
  if (!piece.memory) return;
  std::lock_guard<std::mutex> lock(mutex_);
  (piece.wide ? free_wide_ : free_narrow_).push_back(std::move(piece.memory));
}

void ParallelInflater::WorkerLoop() {
  for (;;) {
    std::uint64_t index = 0;
    std::shared_ptr<Chunk> chunk;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] {
        return stop_ || (next_to_start_ < chunk_count_ && next_to_start_ < oldest_ + in_flight_);
      });
      if (stop_) return;
      index = next_to_start_++;
      chunk = std::make_shared<Chunk>();
      chunk->index = index;
      chunk->range_begin = static_cast<std::uint64_t>(index) * options_.chunk_size * 8;
      chunk->range_end = std::min<std::uint64_t>(chunk->range_begin + options_.chunk_size * 8,
                                                 size_ * 8);
      slots_[index % in_flight_] = chunk;
    }
    Process(index, chunk);
  }
}

void ParallelInflater::Process(std::uint64_t index, const std::shared_ptr<Chunk>& chunk) {
  BitInput in(read_, size_, kInputWindow);
  if (index == 0) {
    // The stream's start: no window, nothing to guess.
    Decoder decoder(&in);
    if (!in.Seek(0)) {
      Finish(chunk.get(), BlockStart{BlockStart::Kind::kDynamic, 0}, Piece{}, Status::kReadError, 0);
      return;
    }
    const BlockStart start{BlockStart::Kind::kDynamic, 0};
    if (Decode(index, chunk.get(), &in, &decoder, start) == Attempt::kFailedEarly) {
      Finish(chunk.get(), start, Piece{}, Status::kCorrupt, 0);  // damage from the start
    }
    return;
  }
  std::uint64_t from = chunk->range_begin;
  while (!chunk->cancelled) {
    const std::optional<BlockStart> start = deflate::FindBlockStart(&in, from, chunk->range_end);
    if (!start) break;
    Decoder decoder(&in);
    if (start->kind == BlockStart::Kind::kStored) {
      if (decoder.StartStored(start->position) != Status::kBlockEnd) {
        from = start->position * 8 + 1;
        continue;
      }
    } else if (!in.Seek(start->position)) {
      break;
    }
    if (Decode(index, chunk.get(), &in, &decoder, start) == Attempt::kPublished) return;
    from = (start->kind == BlockStart::Kind::kStored ? start->position * 8 : start->position) + 1;
  }
  Finish(chunk.get(), std::nullopt, Piece{}, Status::kCorrupt, 0);
}

// Decodes from the start until a block ends at or past the chunk's range
// end, handing out full pieces. A start that fails before its first piece
// went out was a false guess: the caller looks for the next.
ParallelInflater::Attempt ParallelInflater::Decode(std::uint64_t index, Chunk* chunk, BitInput* in,
                                                   Decoder* decoder,
                                                   const std::optional<BlockStart>& start) {
  const std::size_t cap = kWindowSize + options_.piece_size + kMaxMatch;
  bool wide = index != 0;
  Piece piece = NewPiece(wide);
  if (!piece.memory) {
    Finish(chunk, start, Piece{}, Status::kReadError, 0);
    return Attempt::kPublished;
  }
  std::size_t pos = 0;
  if (wide) {
    // The unknown window as markers: copies from it copy the marker.
    std::uint16_t* w = piece.wide16();
    for (std::size_t i = 0; i < kWindowSize; ++i) w[i] = static_cast<std::uint16_t>(kMarker + i);
    pos = kWindowSize;
    decoder->last_marker_end = kWindowSize;
  }
  piece.begin = pos;
  bool published = false;
  for (;;) {
    if (chunk->cancelled) {
      Recycle(std::move(piece));
      return Attempt::kPublished;
    }
    const Status status = wide ? decoder->Decode(piece.wide16(), &pos, cap)
                               : decoder->Decode(piece.narrow(), &pos, cap);
    const bool block_end = status == Status::kBlockEnd;
    // Narrow once the last 32 KiB hold no marker: nothing can copy one again.
    const bool go_narrow = wide && (block_end || status == Status::kOutputFull) &&
                           pos >= decoder->last_marker_end + kWindowSize;
    if (status == Status::kStreamEnd ||
        (block_end && in->Position() >= chunk->range_end)) {
      piece.end = pos;
      if (!wide) piece.crc = Crc32(0, piece.narrow() + piece.begin, pos - piece.begin);
      Finish(chunk, start, std::move(piece), status, in->Position());
      return Attempt::kPublished;
    }
    if (status == Status::kBlockEnd && !go_narrow) continue;
    if (status != Status::kOutputFull && status != Status::kBlockEnd) {
      Recycle(std::move(piece));
      if (!published) return Attempt::kFailedEarly;
      Finish(chunk, start, Piece{}, status, in->Position());
      return Attempt::kPublished;
    }
    // Hand the piece out; the next one begins with the last 32 KiB.
    piece.end = pos;
    const bool next_wide = wide && !go_narrow;
    Piece next = NewPiece(next_wide);
    if (!next.memory) {
      Recycle(std::move(piece));
      Finish(chunk, start, Piece{}, Status::kReadError, in->Position());
      return Attempt::kPublished;
    }
    const std::size_t keep = std::min(pos, kWindowSize);
    if (wide && next_wide) {
      std::memcpy(next.wide16(), piece.wide16() + pos - keep, keep * 2);
      decoder->last_marker_end =
          decoder->last_marker_end > pos - keep ? decoder->last_marker_end - (pos - keep) : 0;
    } else if (wide) {
      std::copy(piece.wide16() + pos - keep, piece.wide16() + pos, next.narrow());
    } else {
      std::memcpy(next.narrow(), piece.narrow() + pos - keep, keep);
      piece.crc = Crc32(0, piece.narrow() + piece.begin, pos - piece.begin);
    }
    if (piece.end > piece.begin) {
      if (!Publish(chunk, start, std::move(piece))) {
        Recycle(std::move(next));
        return Attempt::kPublished;
      }
      published = true;
    } else {
      Recycle(std::move(piece));
    }
    piece = std::move(next);
    wide = next_wide;
    pos = keep;
    piece.begin = keep;
  }
}

// Hands a piece to the calling thread and waits while this chunk holds as
// many as it may. False when the chunk was given up.
bool ParallelInflater::Publish(Chunk* chunk, const std::optional<BlockStart>& start, Piece piece) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!chunk->started) {
    chunk->started = true;
    chunk->start = start;
  }
  chunk->pieces.push_back(std::move(piece));
  changed_.notify_all();
  changed_.wait(lock, [&] {
    return chunk->cancelled || chunk->pieces.size() < options_.pieces_per_chunk;
  });
  return !chunk->cancelled;
}

void ParallelInflater::Finish(Chunk* chunk, const std::optional<BlockStart>& start, Piece piece,
                              Status status, std::uint64_t end_bit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!chunk->started) {
    chunk->started = true;
    chunk->start = start;
  }
  if (piece.memory && piece.end > piece.begin) chunk->pieces.push_back(std::move(piece));
  chunk->done = true;
  chunk->end_status = status;
  chunk->end_bit = end_bit;
  changed_.notify_all();
}

std::shared_ptr<Chunk> ParallelInflater::WaitStarted(std::uint64_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::shared_ptr<Chunk>& slot = slots_[index % in_flight_];
  changed_.wait(lock, [&] { return slot && slot->index == index && slot->started; });
  return slot;
}

void ParallelInflater::Release(std::uint64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Chunk>& slot = slots_[index % in_flight_];
  if (slot && slot->index == index) {
    slot->cancelled = true;
    for (Piece& piece : slot->pieces) {
      (piece.wide ? free_wide_ : free_narrow_).push_back(std::move(piece.memory));
    }
    slot->pieces.clear();
    slot.reset();
  }
  oldest_ = index + 1;
  changed_.notify_all();
}

bool ParallelInflater::Emit(const std::uint8_t* data, std::size_t size, std::uint32_t crc,
                            sys::Error* sink_error) {
  if (size == 0) return true;
  *sink_error = sink_(data, size);
  if (!sink_error->ok()) return false;
  out_.crc32 = Crc32Combine(out_.crc32, crc, size);
  out_.size += size;
  if (size >= kWindowSize) {
    history_.assign(data + size - kWindowSize, data + size);
  } else {
    history_.insert(history_.end(), data, data + size);
    if (history_.size() > kWindowSize) {
      history_.erase(history_.begin(), history_.end() - kWindowSize);
    }
  }
  return true;
}

// Takes the pieces of a chunk whose start is where the output stands.
// False on damage or a sink error.
bool ParallelInflater::Follow(Chunk* chunk, sys::Error* sink_error, Status* status,
                              std::uint64_t* end_bit) {
  // Markers name bytes of the window as it stood at the chunk's start.
  std::vector<std::uint8_t> window(kWindowSize, 0);
  std::copy(history_.begin(), history_.end(), window.end() - history_.size());
  const std::size_t first_valid = kWindowSize - history_.size();
  for (;;) {
    Piece piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !chunk->pieces.empty() || chunk->done; });
      if (chunk->pieces.empty()) {
        *status = chunk->end_status;
        *end_bit = chunk->end_bit;
        return *status == Status::kBlockEnd || *status == Status::kStreamEnd;
      }
      piece = std::move(chunk->pieces.front());
      chunk->pieces.pop_front();
      changed_.notify_all();
    }
    const std::size_t n = piece.end - piece.begin;
    bool ok = true;
    if (piece.wide) {
      scratch_.resize(n);
      const std::uint16_t* from = piece.wide16() + piece.begin;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t v = from[i];
        if (v < 256) {
          scratch_[i] = static_cast<std::uint8_t>(v);
          continue;
        }
        const std::size_t at = v - kMarker;
        if (at < first_valid) {
          ok = false;  // a copy from before the stream's start
          break;
        }
        scratch_[i] = window[at];
      }
      ok = ok && Emit(scratch_.data(), n, Crc32(0, scratch_.data(), n), sink_error);
    } else {
      ok = Emit(piece.narrow() + piece.begin, n, piece.crc, sink_error);
    }
    Recycle(std::move(piece));
    if (!ok) return false;
  }
}

bool ParallelInflater::Matches(Chunk* chunk, std::uint64_t bit) {
  if (!chunk->start) return false;
  if (chunk->start->kind == BlockStart::Kind::kDynamic) return chunk->start->position == bit;
  BitInput in(read_, size_, 64);
  return deflate::StoredBlockBeginsAt(&in, bit, chunk->start->position);
}

// Decodes on the calling thread from a block boundary, with the window
// known, until a block ends where a later chunk starts (*index moves to
// it) or the stream ends. False on damage or a sink error.
bool ParallelInflater::DecodeOn(std::uint64_t from_bit, std::uint64_t* index,
                                sys::Error* sink_error, bool* stream_end, std::uint64_t* end_bit) {
  BitInput in(read_, size_, kInputWindow);
  if (!in.Seek(from_bit)) return false;
  Decoder decoder(&in);
  const std::size_t cap = kWindowSize + options_.piece_size + kMaxMatch;
  std::vector<std::uint8_t> buffer(cap + deflate::kCopySlack);
  std::copy(history_.begin(), history_.end(), buffer.begin());
  std::size_t pos = history_.size();
  std::size_t begin = pos;
  auto flush = [&] {
    const std::uint8_t* data = buffer.data() + begin;
    const bool ok = Emit(data, pos - begin, Crc32(0, data, pos - begin), sink_error);
    const std::size_t keep = std::min(pos, kWindowSize);
    std::memmove(buffer.data(), buffer.data() + pos - keep, keep);
    pos = begin = keep;
    return ok;
  };
  for (;;) {
    const Status status = decoder.Decode(buffer.data(), &pos, cap);
    if (status == Status::kOutputFull) {
      if (!flush()) return false;
      continue;
    }
    if (status == Status::kStreamEnd) {
      *stream_end = true;
      return flush();
    }
    if (status != Status::kBlockEnd) return false;
    const std::uint64_t bit = in.Position();
    while (*index < chunk_count_) {
      std::shared_ptr<Chunk> chunk = WaitStarted(*index);
      if (Matches(chunk.get(), bit)) {
        *end_bit = bit;
        return flush();
      }
      const bool passed =
          chunk->start ? (chunk->start->kind == BlockStart::Kind::kDynamic
                              ? chunk->start->position < bit
                              : chunk->start->position * 8 - 3 < bit)
                       : bit >= chunk->range_end;
      if (!passed) break;
      Release(*index);
      ++*index;
    }
  }
}

bool ParallelInflater::Run(sys::Error* sink_error, InflateResult* result) {
  // The workers start here and end before Run returns.
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 0; i < options_.threads; ++i) workers.emplace_back([this] { WorkerLoop(); });
  } catch (const std::system_error&) {
    // The system has no more threads to give: fewer workers, or none and
    // the sequential decoder.
    if (workers.empty()) return false;
  }

  bool ok = false;
  std::uint64_t bit = 0;
  std::uint64_t index = 0;
  for (;;) {
    std::shared_ptr<Chunk> chunk;
    if (index < chunk_count_) chunk = WaitStarted(index);
    if (chunk && Matches(chunk.get(), bit)) {
      Status status = Status::kBlockEnd;
      std::uint64_t end_bit = 0;
      if (!Follow(chunk.get(), sink_error, &status, &end_bit)) break;
      Release(index);
      ++index;
      if (status == Status::kStreamEnd) {
        ok = true;
        break;
      }
      // Stored blocks and data that shrank well decode faster on the
      // backend alone than on our decoder spread over the workers: hand
      // them to the sequential decoder, which goes on past what went out.
      if (index == 1 && options_.ratio_check) {
        const std::uint64_t percent = out_.size * 100 / std::max<std::uint64_t>(end_bit / 8, 1);
        if (percent < kParallelRatioPercent[0] || percent > kParallelRatioPercent[1]) break;
      }
      bit = end_bit;
      continue;
    }
    // No chunk starts here: decode on to where one does.
    bool stream_end = false;
    std::uint64_t end_bit = 0;
    if (!DecodeOn(bit, &index, sink_error, &stream_end, &end_bit)) break;
    if (stream_end) {
      ok = true;
      break;
    }
    bit = end_bit;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    for (auto& chunk : slots_) {
      if (chunk) chunk->cancelled = true;
    }
    changed_.notify_all();
  }
  for (std::thread& worker : workers) worker.join();
  *result = out_;
  return ok;
}

}  // namespace

std::uint32_t Crc32Combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t size_b) {
  return MultiplyModP(ShiftFactor(size_b), crc_a) ^ crc_b;
}

bool WorthInflatingInParallel(std::uint64_t compressed_size) {
  return compressed_size >= kParallelInflateThreshold &&
         ParallelThreads() >= kParallelInflateMinThreads;
}

unsigned ParallelThreads() {
  const unsigned n = sys::ProcessorCount();
  return std::clamp(n, 1u, 4u);
}

sys::Error InflateSequential(const deflate::ReadFn& read, std::uint64_t compressed_size,
                             const InflateSink& sink, InflateResult* result) {
  *result = {};
  std::unique_ptr<Inflater> inflater = Inflater::Create();
  if (!inflater) return sys::Error::Failure("zip: out of memory");
  std::vector<std::uint8_t> input(static_cast<std::size_t>(
      std::clamp<std::uint64_t>(compressed_size, 1, kSequentialBuffer)));
  std::vector<std::uint8_t> output(kSequentialBuffer);
  std::uint64_t taken = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  for (;;) {
    if (begin == end && taken < compressed_size) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(input.size(), compressed_size - taken));
      std::size_t got = 0;
      sys::Error err = read(taken, input.data(), want, &got);
      if (!err.ok()) return err;
      if (got == 0) return UnexpectedEof();  // the archive ends inside the data
      taken += got;
      begin = 0;
      end = got;
    }
    const std::size_t available = end - begin;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const Inflater::Status status = inflater->Inflate(input.data() + begin, available, &consumed,
                                                      output.data(), output.size(), &produced);
    begin += consumed;
    if (produced > 0) {
      sys::Error err = sink(output.data(), produced);
      if (!err.ok()) return err;
      result->crc32 = Crc32(result->crc32, output.data(), produced);
      result->size += produced;
    }
    if (status == Inflater::Status::kCorrupt ||
        (status == Inflater::Status::kOk && produced == 0 && consumed == 0 && available > 0)) {
      return Corrupt(inflater->CorruptOffset());
    }
    if (status == Inflater::Status::kStreamEnd) return {};
    // Input used up without reaching the final block.
    if (produced == 0 && begin == end && taken == compressed_size) return UnexpectedEof();
  }
}

bool InflateParallelPrefix(const deflate::ReadFn& read, std::uint64_t compressed_size,
                           const InflateSink& sink, const ParallelInflateOptions& options,
                           InflateResult* result, sys::Error* sink_error) {
  *result = {};
  *sink_error = {};
  // Positions count bits in 64 bits: no stream is that large, but a
  // recorded size may claim it.
  if (options.threads == 0 || compressed_size <= options.chunk_size ||
      compressed_size >= (std::uint64_t{1} << 60)) {
    return false;
  }
  ParallelInflater inflater(read, compressed_size, sink, options);
  return inflater.Run(sink_error, result);
}

sys::Error InflateParallel(const deflate::ReadFn& read, std::uint64_t compressed_size,
                           const InflateSink& sink, const ParallelInflateOptions& options,
                           InflateResult* result) {
  sys::Error sink_error;
  if (InflateParallelPrefix(read, compressed_size, sink, options, result, &sink_error)) return {};
  if (!sink_error.ok()) return sink_error;
  // Damage, a read error, data cut short, or data the backend decodes
  // faster alone: the sequential decoder gives the rest of the output past
  // what went out, and the error if there is one.
  const std::uint64_t delivered = result->size;
  std::uint64_t skipped = 0;
  const InflateSink rest = [&](const std::uint8_t* data, std::size_t size) -> sys::Error {
    if (skipped < delivered) {
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, delivered - skipped));
      skipped += skip;
      data += skip;
      size -= skip;
      if (size == 0) return {};
    }
    return sink(data, size);
  };
  return InflateSequential(read, compressed_size, rest, result);
}

}  // namespace zip
