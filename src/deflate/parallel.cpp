// The workers start in ParallelDecoder::Start and end in its destructor;
// the calling thread puts their output in order, one Pull at a time.
#include "deflate/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "sys/counters.h"
#include "sys/sync.h"
#include "sys/thread.h"
#include "sys/timeline.h"

namespace flate {
namespace {

// Buffers that never came back to a decoder's budget: see LostBuffers.
std::atomic<std::uint64_t> lost_buffers{0};

// Each decoder reads the compressed bytes through a window this large, or
// as large as the stream where that is less: every chunk searched takes a
// window of its own, and small chunks of a small stream would otherwise
// each clear and fill 256 KiB.
constexpr std::size_t kInputWindow = 256 * 1024;
// The stream's start, output per 100 input bytes, that keeps the parallel
// decode going: literal-heavy data, not stored blocks (100) nor text that
// shrank to half or less. It is judged at the first block end past
// kRatioSample bytes of output, or past the first chunk where that comes
// first, before any worker starts.
constexpr std::uint64_t kRatioPercent[2] = {102, 200};
constexpr std::uint64_t kRatioSample = std::uint64_t{1} << 20;
// A worker's start stands once this many whole blocks decoded from it, or
// a piece went out: bytes that only look like a block start (a stored
// block's length fields match by chance) seldom decode as more than one or
// two blocks, and a start that stood but was none costs its whole chunk.
constexpr unsigned kBlocksToStand = 3;
// What a chunk may spend on starts that fail (the bytes they read and the
// symbols they wrote): four times the chunk, at least 1 MiB; then it gives
// up. Bytes made to look like one stored header after another, each
// copying up to 64 KiB before it fails, would otherwise cost the square of
// the chunk's size.
constexpr std::uint64_t kFalseStartWork = 4;
constexpr std::uint64_t kLeastFalseStartWork = std::uint64_t{1} << 20;
// The calling thread hands the stream to the backend once it passed this
// many chunks in a row with nothing to follow and decoded this much by
// itself meanwhile (or four chunks' worth of input, where chunks are
// small): the workers are not keeping up, or find no starts, and the
// backend alone decodes faster than our decoder alone.
constexpr unsigned kPassesBeforeHandOver = 2;
constexpr std::uint64_t kAloneBeforeHandOver = std::uint64_t{8} << 20;
// One worker per processor. Our decoder takes about 1.5 times the
// backend's processor time on literal-heavy data, yet two workers and the
// calling thread, which decodes on wherever a worker has not got ahead,
// beat the backend alone on a two-core machine (bench/README.md); one
// worker would only trail the calling thread. Four keep the pieces in
// flight within the memory budget.
constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 4;
// Buffers the oldest chunk's worker can always have: one it fills and one
// it hands over, so the chunk the output waits for never waits for memory.
constexpr std::size_t kReserved = 2;

// A run of decoded symbols handed from a worker to the calling thread. The
// buffer begins with up to 32 KiB of history, then [begin, end) is new.
// Wide pieces hold 16-bit symbols with markers, narrow ones bytes; both
// kinds take one buffer of the same size.
struct Piece {
  std::uint8_t* memory = nullptr;
  bool wide = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint16_t* wide16() { return reinterpret_cast<std::uint16_t*>(memory); }
};

// One chunk in flight. The records are made once and reused: chunk i takes
// record i % (workers + 1), free again once chunk i - (workers + 1) is
// released; so is its piece list, sized for every buffer there can be.
struct Chunk {
  std::uint64_t index = 0;
  std::uint64_t range_begin = 0;  // bits
  std::uint64_t range_end = 0;
  bool in_use = false;
  bool worked_on = false;  // a worker still has it, even once released
  bool started = false;    // the start is decided: found (and decoding), or none
  std::optional<BlockStart> start;
  std::vector<Piece> pieces;  // [head, size) not yet taken
  std::size_t head = 0;
  bool done = false;
  Status end_status = Status::kBlockEnd;  // kBlockEnd: a block ended at or past range_end
  std::uint64_t end_bit = 0;
  std::atomic<bool> cancelled{false};

  bool HasPieces() const { return head < pieces.size(); }
  // The first piece or the end decides where the chunk starts.
  void DecideStart(const std::optional<BlockStart>& found) {
    if (started) return;
    started = true;
    start = found;
  }
  // Takes the record for chunk `index`, covering bits [begin, end).
  void Begin(std::uint64_t chunk_index, std::uint64_t begin, std::uint64_t end) {
    index = chunk_index;
    range_begin = begin;
    range_end = end;
    in_use = true;
    worked_on = true;
    started = false;
    start.reset();
    pieces.clear();
    head = 0;
    done = false;
    end_status = Status::kBlockEnd;
    end_bit = 0;
    cancelled = false;
  }
  // Never grows the list past its capacity: what was taken makes room.
  void Push(const Piece& piece) {
    if (pieces.size() == pieces.capacity()) {
      pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    pieces.push_back(piece);
  }
};

}  // namespace

class ParallelDecoder::Impl {
 public:
  Impl(const ReadFn& read, std::uint64_t size, const ParallelOptions& options);
  ~Impl();
  bool StartWorkers();
  Next Pull(const std::uint8_t** data, std::size_t* size);
  std::uint64_t HandOverBit() const { return bit_; }
  std::span<const std::uint8_t> Window() const { return history_; }

 private:
  // Worker side.
  void WorkerLoop();
  void Process(Chunk* chunk);
  enum class Attempt { kPublished, kFailedEarly };
  Attempt Decode(Chunk* chunk, BitInput* in, Decoder* decoder, const BlockStart& start,
                 std::uint64_t* failed_symbols);
  bool Publish(Chunk* chunk, const BlockStart& start, Piece piece);
  void Finish(Chunk* chunk, const std::optional<BlockStart>& start, Piece piece, Status status,
              std::uint64_t end_bit);
  Piece NewPiece(const Chunk& chunk, bool wide);
  void Recycle(Piece* piece);
  class HeldPiece;
  void FreeLocked(std::uint8_t* memory) {  // with mutex_ held
    free_.push_back(memory);
    --in_use_;
  }
  // Where chunk `index`'s range of bits ends.
  std::uint64_t RangeEnd(std::uint64_t index) const {
    return std::min<std::uint64_t>((index + 1) * options_.chunk_size * 8, size_ * 8);
  }
  std::size_t InputWindow() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kInputWindow, size_));
  }
  std::size_t Capacity(bool wide) const {
    return (wide ? buffer_bytes_ / 2 : buffer_bytes_) - kMaxMatch - kCopySlack;
  }

  // Calling thread side.
  Chunk* Started(std::uint64_t index);
  Chunk* ChunkAt(std::uint64_t bit);
  bool Matches(const Chunk& chunk, std::uint64_t bit);
  void Release(std::uint64_t index);
  void Hand(const std::uint8_t* data, std::size_t size, const std::uint8_t** out,
            std::size_t* out_size);
  enum class Step { kData, kNext, kEnd, kStopped, kHandOver };
  Step FollowChunk(const std::uint8_t** data, std::size_t* size);
  bool StartDecodeOn();
  bool HandOverAt(std::uint64_t bit, std::uint64_t output);
  void BeginAlone(std::uint64_t bit, std::uint64_t output);
  Step DecodeOn(const std::uint8_t** data, std::size_t* size);
  void Stop();

  const ReadFn& read_;
  const std::uint64_t size_;
  const ParallelOptions options_;
  const std::size_t buffer_bytes_;
  const std::size_t buffer_limit_;
  // Chunks are numbered from the stream's start; a recorded size can make
  // that count huge, so only those in flight have a slot (index modulo).
  std::uint64_t chunk_count_ = 0;
  std::size_t in_flight_ = 0;
  std::vector<std::thread> workers_;

  sys::Mutex mutex_;
  sys::CondVar changed_;
  std::unique_ptr<Chunk[]> slots_;
  // The calling thread decodes chunk 0 itself: workers begin at chunk 1.
  std::uint64_t next_to_start_ = 1;  // next chunk a worker takes
  std::uint64_t oldest_ = 1;         // oldest chunk not yet released
  bool stop_ = false;
  // Buffers: every one ever made (freed at the end), the free ones, and how
  // many are out; never more than buffer_limit_.
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
  std::vector<std::uint8_t*> free_;
  std::size_t in_use_ = 0;

  // The calling thread's state between pulls.
  enum class Mode { kChunk, kFollow, kDecodeOn, kEnd, kStopped, kHandOver } mode_ = Mode::kChunk;
  std::uint64_t bit_ = 0;         // where the output stands: a block boundary
  std::uint64_t index_ = 1;       // the next chunk that may begin there or later
  bool workers_started_ = false;  // (or, inline, chunks may be run)
  std::uint64_t handed_ = 0;
  std::vector<std::uint8_t> history_;  // the last bytes handed out, up to 32 KiB
  Chunk* following_ = nullptr;
  std::vector<std::uint8_t> window_;   // the window as it stood at following_'s start
  std::size_t first_valid_ = 0;        // window bytes before this lie before the stream
  std::vector<std::uint8_t> scratch_;  // a wide piece with its markers replaced
  Piece lent_;                         // the piece the last Pull handed out
  // Decoding on, on the calling thread.
  std::unique_ptr<BitInput> on_in_;
  std::unique_ptr<Decoder> on_decoder_;
  std::vector<std::uint8_t> on_buffer_;
  std::size_t on_pos_ = 0;
  std::size_t on_begin_ = 0;
  bool on_matched_ = false;    // the last hand-out ended where a chunk begins
  bool on_hand_over_ = false;  // the last hand-out ended where the backend takes over
  // The stretch the calling thread decodes by itself: chunks passed in it,
  // and where it began.
  unsigned passed_ = 0;
  std::uint64_t alone_bit_ = 0;
  std::uint64_t alone_output_ = 0;
};

ParallelDecoder::Impl::Impl(const ReadFn& read, std::uint64_t size, const ParallelOptions& options)
    : read_(read),
      size_(size),
      options_(options),
      buffer_bytes_(2 * (kWindowSize + options.piece_size + kMaxMatch + kCopySlack)),
      buffer_limit_(std::max<std::size_t>(options.memory / buffer_bytes_,
                                          kReserved * (options.workers + 2))) {
  chunk_count_ = (size + options.chunk_size - 1) / options.chunk_size;
  in_flight_ = options.workers + 1;
  slots_.reset(new Chunk[in_flight_]);
  for (std::size_t i = 0; i < in_flight_; ++i) slots_[i].pieces.reserve(buffer_limit_);
  workers_.reserve(options.workers);
  buffers_.reserve(buffer_limit_);
  free_.reserve(buffer_limit_);
  window_.resize(kWindowSize);
  scratch_.resize(buffer_bytes_ / 2);
}

ParallelDecoder::Impl::~Impl() {
  Stop();
  // Every buffer must be back by now: those still in a chunk's list or lent
  // out are returned here, and any other was lost by a path that forgot it.
  Recycle(&lent_);
  std::lock_guard<sys::Mutex> lock(mutex_);
  for (std::size_t i = 0; i < in_flight_; ++i) {
    for (std::size_t j = slots_[i].head; j < slots_[i].pieces.size(); ++j) {
      FreeLocked(slots_[i].pieces[j].memory);
    }
  }
  if (in_use_ != 0) lost_buffers.fetch_add(in_use_);
}

bool ParallelDecoder::Impl::StartWorkers() {
  workers_started_ = true;
  if (options_.inline_chunks) return true;  // Started runs each chunk
  for (unsigned i = 0; i < options_.workers; ++i) {
    std::thread worker;
    // No thread or no memory for one: go on with fewer.
    if (!sys::StartThread([this] { WorkerLoop(); }, &worker).ok()) break;
    workers_.push_back(std::move(worker));  // reserved: cannot throw
  }
  return !workers_.empty();
}

void ParallelDecoder::Impl::Stop() {
  {
    std::lock_guard<sys::Mutex> lock(mutex_);
    stop_ = true;
    for (std::size_t i = 0; i < in_flight_; ++i) slots_[i].cancelled = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

// A buffer for a piece of chunk, once the budget allows: the oldest chunk
// may take the last kReserved buffers, the others may not. Without memory
// (stopped, cancelled, or none to be had) when the worker should give up.
Piece ParallelDecoder::Impl::NewPiece(const Chunk& chunk, bool wide) {
  Piece piece;
  piece.wide = wide;
  std::unique_lock<sys::Mutex> lock(mutex_);
  const auto limit = [&] {
    return chunk.index == oldest_ ? buffer_limit_ : buffer_limit_ - kReserved;
  };
  // Inline, nothing frees a buffer while the chunk decodes: no waiting.
  if (options_.inline_chunks && in_use_ >= limit()) return piece;
  TIMELINE_SPAN(kWaitMemory);
  if (!(stop_ || chunk.cancelled || in_use_ < limit())) COUNT(kWaitMemory);
  changed_.wait(lock, [&] { return stop_ || chunk.cancelled || in_use_ < limit(); });
  if (stop_ || chunk.cancelled) return piece;
  if (free_.empty()) {
    std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[buffer_bytes_]);
    if (!memory) return piece;
    free_.push_back(memory.get());
    buffers_.push_back(std::move(memory));  // reserved to the limit: cannot throw
  }
  piece.memory = free_.back();
  free_.pop_back();
  ++in_use_;
  return piece;
}

void ParallelDecoder::Impl::Recycle(Piece* piece) {
  if (piece->memory == nullptr) return;
  {
    std::lock_guard<sys::Mutex> lock(mutex_);
    FreeLocked(piece->memory);
  }
  piece->memory = nullptr;
  changed_.notify_all();
}

// A piece a worker is filling: its buffer goes back to the budget however
// the decode ends (an exception from the decoder's own allocations
// included) unless it was handed on with Release.
class ParallelDecoder::Impl::HeldPiece {
 public:
  HeldPiece(Impl* impl, Piece piece) : impl_(impl), piece_(piece) {}
  HeldPiece(const HeldPiece&) = delete;
  HeldPiece& operator=(const HeldPiece&) = delete;
  ~HeldPiece() { impl_->Recycle(&piece_); }
  Piece* operator->() { return &piece_; }
  Piece Release() {
    const Piece piece = piece_;
    piece_.memory = nullptr;
    return piece;
  }
  // Gives this buffer back and holds other's instead.
  void Take(HeldPiece* other) {
    impl_->Recycle(&piece_);
    piece_ = other->Release();
  }

 private:
  Impl* impl_;
  Piece piece_;
};

void ParallelDecoder::Impl::WorkerLoop() {
  TIMELINE_THREAD("worker");
  for (;;) {
    std::uint64_t index = 0;
    Chunk* chunk = nullptr;
    {
      std::unique_lock<sys::Mutex> lock(mutex_);
      TIMELINE_SPAN(kWaitChunk);
      // The record is free once the chunk before in it was released and its
      // worker let go of it. Chunks the calling thread decoded past are
      // skipped.
      changed_.wait(lock, [&] {
        next_to_start_ = std::max(next_to_start_, oldest_);
        return stop_ || (next_to_start_ < chunk_count_ && next_to_start_ < oldest_ + in_flight_ &&
                         !slots_[next_to_start_ % in_flight_].worked_on);
      });
      if (stop_) return;
      index = next_to_start_++;
      chunk = &slots_[index % in_flight_];
      chunk->Begin(index, index * options_.chunk_size * 8, RangeEnd(index));
    }
    // Memory that runs short inside our decoder (its tables, its input
    // window) leaves the chunk without a start: the calling thread decodes
    // past it by itself.
    try {
      Process(chunk);
    } catch (const std::bad_alloc&) {
      Finish(chunk, std::nullopt, Piece{}, Status::kReadError, 0);
    }
    {
      std::lock_guard<sys::Mutex> lock(mutex_);
      chunk->worked_on = false;
    }
    changed_.notify_all();
  }
}

// Chunk 0 is the calling thread's own: every chunk here begins at a guess.
void ParallelDecoder::Impl::Process(Chunk* chunk) {
  BitInput in(read_, size_, InputWindow());
  std::uint64_t from = chunk->range_begin;
  const std::uint64_t budget =
      std::max(kFalseStartWork * options_.chunk_size, kLeastFalseStartWork);
  std::uint64_t spent = 0;
  while (!chunk->cancelled && spent <= budget) {
    const std::optional<BlockStart> start =
        TIMELINE_TIMED(kSearch, FindBlockStart(&in, from, chunk->range_end));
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
    std::uint64_t symbols = 0;
    if (Decode(chunk, &in, &decoder, *start, &symbols) == Attempt::kPublished) return;
    COUNT(kRetry);
    const std::uint64_t start_bit =
        start->kind == BlockStart::Kind::kStored ? start->position * 8 : start->position;
    spent += symbols + (in.Position() > start_bit ? (in.Position() - start_bit) / 8 : 0);
    from = start_bit + 1;
  }
  Finish(chunk, std::nullopt, Piece{}, Status::kCorrupt, 0);
}

// Decodes from the start until a block ends at or past the chunk's range
// end, handing out full pieces. A start stands once kBlocksToStand whole
// blocks decoded from it, or a piece went out (at the range's end, blocks
// past it are decoded to see); one that fails before that, or meets a
// final block that ends before the stream's data does, was a false guess:
// the caller looks for the next. Once a start stands, a failure ends
// the chunk there: every later block boundary would decode to the same
// failure, and trying each in turn would cost the square of the blocks
// before it (a chunk of empty blocks, then damage).
ParallelDecoder::Impl::Attempt ParallelDecoder::Impl::Decode(Chunk* chunk, BitInput* in,
                                                             Decoder* decoder,
                                                             const BlockStart& start,
                                                             std::uint64_t* failed_symbols) {
  bool wide = true;
  HeldPiece piece(this, NewPiece(*chunk, wide));
  if (piece->memory == nullptr) {
    Finish(chunk, start, Piece{}, Status::kReadError, 0);
    return Attempt::kPublished;
  }
  std::size_t pos = 0;
  if (wide) {
    // The unknown window as markers: copies from it copy the marker.
    std::uint16_t* w = piece->wide16();
    for (std::size_t i = 0; i < kWindowSize; ++i) w[i] = static_cast<std::uint16_t>(kMarker + i);
    pos = kWindowSize;
    decoder->last_marker_end = kWindowSize;
  }
  piece->begin = pos;
  unsigned blocks = 0;
  bool decided = false;  // kBlocksToStand blocks decoded, or a piece handed out
  // Nothing went out before a start fails: what it wrote is in this piece.
  const auto failed_early = [&] {
    *failed_symbols = pos - piece->begin;
    return Attempt::kFailedEarly;
  };
  // Where the chunk ended, while blocks past it are decoded only to see
  // whether its start stands (their output is dropped).
  std::optional<std::size_t> end_pos;
  std::uint64_t end_bit = 0;
  for (;;) {
    if (chunk->cancelled) return Attempt::kPublished;
    const Status status =
        TIMELINE_TIMED(kDecodeWorker, wide ? decoder->Decode(piece->wide16(), &pos, Capacity(true))
                                           : decoder->Decode(piece->memory, &pos, Capacity(false)));
    const bool block_end = status == Status::kBlockEnd;
    // Narrow once the last 32 KiB hold no marker: nothing can copy one again.
    const bool go_narrow = wide && (block_end || status == Status::kOutputFull) &&
                           pos >= decoder->last_marker_end + kWindowSize;
    // A final block counts only where the stream's data ends.
    const bool data_end = status == Status::kStreamEnd && (in->Position() + 7) / 8 >= size_;
    blocks += block_end || data_end ? 1 : 0;
    decided = decided || blocks >= kBlocksToStand;
    if (end_pos) {
      if (block_end && !decided) continue;
      if (!decided && status != Status::kOutputFull && !data_end) return failed_early();
      piece->end = *end_pos;
      Finish(chunk, start, piece.Release(), Status::kBlockEnd, end_bit);
      return Attempt::kPublished;
    }
    if (status == Status::kStreamEnd || (block_end && in->Position() >= chunk->range_end)) {
      if (!decided && !data_end) {
        // Too few blocks yet (a false stored start's length can reach far
        // past the range): decode on to see.
        if (status == Status::kStreamEnd) return failed_early();
        end_pos = pos;
        end_bit = in->Position();
        continue;
      }
      piece->end = pos;
      Finish(chunk, start, piece.Release(), status, in->Position());
      return Attempt::kPublished;
    }
    // Only a full piece goes out before the start stands: a false stored
    // start copies up to 64 KiB without a marker, which alone would let it
    // go narrow.
    if (block_end && !(go_narrow && decided)) continue;
    if (status != Status::kOutputFull && !block_end) {
      if (!decided) return failed_early();
      Finish(chunk, start, Piece{}, status, in->Position());
      return Attempt::kPublished;
    }
    // Hand the piece out; the next one begins with the last 32 KiB.
    piece->end = pos;
    const bool next_wide = wide && !go_narrow;
    HeldPiece next(this, NewPiece(*chunk, next_wide));
    if (next->memory == nullptr) {
      Finish(chunk, start, Piece{}, Status::kReadError, in->Position());
      return Attempt::kPublished;
    }
    const std::size_t keep = std::min(pos, kWindowSize);
    if (wide && next_wide) {
      std::memcpy(next->wide16(), piece->wide16() + pos - keep, keep * 2);
      decoder->last_marker_end =
          decoder->last_marker_end > pos - keep ? decoder->last_marker_end - (pos - keep) : 0;
    } else if (wide) {
      std::copy(piece->wide16() + pos - keep, piece->wide16() + pos, next->memory);
    } else {
      std::memcpy(next->memory, piece->memory + pos - keep, keep);
    }
    if (piece->end > piece->begin) {
      if (!Publish(chunk, start, piece.Release())) return Attempt::kPublished;
      decided = true;
    }
    piece.Take(&next);
    wide = next_wide;
    pos = keep;
    piece->begin = keep;
  }
}

// Hands a piece to the calling thread. False when the chunk was given up.
bool ParallelDecoder::Impl::Publish(Chunk* chunk, const BlockStart& start, Piece piece) {
  {
    std::lock_guard<sys::Mutex> lock(mutex_);
    if (chunk->cancelled) {
      FreeLocked(piece.memory);
      return false;
    }
    chunk->DecideStart(start);
    chunk->Push(piece);
  }
  changed_.notify_all();
  return true;
}

void ParallelDecoder::Impl::Finish(Chunk* chunk, const std::optional<BlockStart>& start,
                                   Piece piece, Status status, std::uint64_t end_bit) {
  {
    std::lock_guard<sys::Mutex> lock(mutex_);
    chunk->DecideStart(start);
    if (piece.memory != nullptr) {
      if (piece.end > piece.begin && !chunk->cancelled) {
        chunk->Push(piece);
      } else {
        FreeLocked(piece.memory);
      }
    }
    chunk->done = true;
    chunk->end_status = status;
    chunk->end_bit = end_bit;
  }
  changed_.notify_all();
}

// The chunk once its worker has decided where it starts (or that nothing
// does); nullptr while no worker has got that far. The calling thread does
// not wait for a slow worker: it decodes on, and looks again at the next
// block end. Inline, the first call runs the chunk's search and decode
// here, as a worker would.
Chunk* ParallelDecoder::Impl::Started(std::uint64_t index) {
  std::unique_lock<sys::Mutex> lock(mutex_);
  Chunk* slot = &slots_[index % in_flight_];
  if (slot->in_use && slot->index == index) return slot->started ? slot : nullptr;
  if (!workers_started_ || !options_.inline_chunks || slot->worked_on || index < oldest_)
    return nullptr;
  slot->Begin(index, index * options_.chunk_size * 8, RangeEnd(index));
  lock.unlock();
  try {
    Process(slot);
  } catch (const std::bad_alloc&) {
    Finish(slot, std::nullopt, Piece{}, Status::kReadError, 0);
  }
  lock.lock();
  slot->worked_on = false;
  return slot;
}

void ParallelDecoder::Impl::Release(std::uint64_t index) {
  {
    std::lock_guard<sys::Mutex> lock(mutex_);
    Chunk* slot = &slots_[index % in_flight_];
    if (slot->in_use && slot->index == index) {
      slot->cancelled = true;
      for (std::size_t i = slot->head; i < slot->pieces.size(); ++i) {
        FreeLocked(slot->pieces[i].memory);
      }
      slot->pieces.clear();
      slot->head = 0;
      slot->in_use = false;
    }
    oldest_ = index + 1;
  }
  changed_.notify_all();
}

// The chunk that begins at `bit`, a block boundary of the output, or
// nullptr. Chunks that can no longer be met on the way (their start lies
// behind, or their range does, decided or not) are let go first: their
// workers go on to later ones.
Chunk* ParallelDecoder::Impl::ChunkAt(std::uint64_t bit) {
  while (index_ < chunk_count_) {
    Chunk* chunk = Started(index_);
    if (chunk != nullptr && Matches(*chunk, bit)) return chunk;
    const bool passed = chunk != nullptr && chunk->start
                            ? (chunk->start->kind == BlockStart::Kind::kDynamic
                                   ? chunk->start->position < bit
                                   : chunk->start->position * 8 - 3 < bit)
                            : bit >= RangeEnd(index_);
    if (!passed) return nullptr;
    if (chunk == nullptr) {
      if (workers_started_) COUNT(kChunkPassedUndecided);
    } else if (chunk->start) {
      COUNT(kChunkLostFalseStart);
    } else {
      COUNT(kChunkPassedNoStart);
    }
    ++passed_;
    Release(index_);
    ++index_;
  }
  return nullptr;
}

bool ParallelDecoder::Impl::Matches(const Chunk& chunk, std::uint64_t bit) {
  if (!chunk.start) return false;
  if (chunk.start->kind == BlockStart::Kind::kDynamic) return chunk.start->position == bit;
  BitInput in(read_, size_, 64);
  return StoredBlockBeginsAt(&in, bit, chunk.start->position);
}

// Lends out [data, data + size) and keeps the last 32 KiB handed out as the
// window of what follows.
void ParallelDecoder::Impl::Hand(const std::uint8_t* data, std::size_t size,
                                 const std::uint8_t** out, std::size_t* out_size) {
  handed_ += size;
  if (size >= kWindowSize) {
    history_.assign(data + size - kWindowSize, data + size);
  } else {
    history_.insert(history_.end(), data, data + size);
    if (history_.size() > kWindowSize) {
      history_.erase(history_.begin(), history_.end() - kWindowSize);
    }
  }
  *out = data;
  *out_size = size;
}

// The next piece of the chunk being followed, with its markers replaced.
ParallelDecoder::Impl::Step ParallelDecoder::Impl::FollowChunk(const std::uint8_t** data,
                                                               std::size_t* size) {
  Chunk* chunk = following_;
  {
    std::unique_lock<sys::Mutex> lock(mutex_);
    TIMELINE_SPAN(kWaitPiece);
    if (!chunk->HasPieces() && !chunk->done) COUNT(kWaitPiece);
    changed_.wait(lock, [&] { return chunk->HasPieces() || chunk->done; });
    if (chunk->HasPieces()) lent_ = chunk->pieces[chunk->head++];
  }
  if (lent_.memory == nullptr) {
    // Every piece is out: the chunk ended at a block boundary, or failed.
    const Status status = chunk->end_status;
    const std::uint64_t end_bit = chunk->end_bit;
    following_ = nullptr;
    Release(index_);
    ++index_;
    if (status == Status::kStreamEnd) return Step::kEnd;
    if (status != Status::kBlockEnd) return Step::kStopped;
    bit_ = end_bit;
    return Step::kNext;
  }
  const std::size_t n = lent_.end - lent_.begin;
  if (!lent_.wide) {
    Hand(lent_.memory + lent_.begin, n, data, size);
    return Step::kData;
  }
  TIMELINE_SPAN(kFollow, n);
  const std::uint16_t* from = lent_.wide16() + lent_.begin;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t v = from[i];
    if (v < 256) {
      scratch_[i] = static_cast<std::uint8_t>(v);
      continue;
    }
    const std::size_t at = v - kMarker;
    if (at < first_valid_) return Step::kStopped;  // a copy from before the stream's start
    scratch_[i] = window_[at];
  }
  Hand(scratch_.data(), n, data, size);
  return Step::kData;
}

bool ParallelDecoder::Impl::StartDecodeOn() {
  on_in_ = std::make_unique<BitInput>(read_, size_, InputWindow());
  if (!on_in_->Seek(bit_)) return false;
  on_decoder_ = std::make_unique<Decoder>(on_in_.get());
  on_buffer_.resize(buffer_bytes_ / 2 + kCopySlack);
  std::copy(history_.begin(), history_.end(), on_buffer_.begin());
  on_pos_ = on_begin_ = history_.size();
  on_matched_ = false;
  BeginAlone(bit_, handed_);
  return true;
}

void ParallelDecoder::Impl::BeginAlone(std::uint64_t bit, std::uint64_t output) {
  alone_bit_ = bit;
  alone_output_ = output;
}

// At a block end of the calling thread's own decode, with `output` bytes
// decoded before it: whether the backend takes over here. Before the
// workers start, the stream's start is judged once: text and stored data
// go to the backend, anything else starts the workers (none started: the
// backend). After, the stretch decoded alone is.
bool ParallelDecoder::Impl::HandOverAt(std::uint64_t bit, std::uint64_t output) {
  if (!workers_started_) {
    if (output < kRatioSample && bit < RangeEnd(0)) return false;
    const std::uint64_t percent = output * 100 / std::max<std::uint64_t>(bit / 8, 1);
    if (percent < kRatioPercent[0] || percent > kRatioPercent[1]) {
      COUNT(kHandOverRatio);
      return true;
    }
    if (!StartWorkers()) {
      COUNT(kHandOverAlone);
      return true;
    }
    BeginAlone(bit, output);
    passed_ = 0;
    return false;
  }
  if (passed_ < kPassesBeforeHandOver) return false;
  if (output - alone_output_ < kAloneBeforeHandOver &&
      bit - alone_bit_ < 4 * std::uint64_t{options_.chunk_size} * 8) {
    return false;
  }
  COUNT(kHandOverAlone);
  return true;
}

// Decodes on the calling thread, with the window known, until a block ends
// where a later chunk starts or the stream ends; hands out each buffer full.
ParallelDecoder::Impl::Step ParallelDecoder::Impl::DecodeOn(const std::uint8_t** data,
                                                            std::size_t* size) {
  if (on_hand_over_) return Step::kHandOver;
  if (on_matched_) {
    on_in_.reset();
    on_decoder_.reset();
    return Step::kNext;
  }
  // What went out last time stays as the window.
  const std::size_t keep = std::min(on_pos_, kWindowSize);
  std::memmove(on_buffer_.data(), on_buffer_.data() + on_pos_ - keep, keep);
  on_pos_ = on_begin_ = keep;
  const std::size_t cap = buffer_bytes_ / 2 - kMaxMatch;
  for (;;) {
    const Status status =
        TIMELINE_TIMED(kDecodeOn, on_decoder_->Decode(on_buffer_.data(), &on_pos_, cap));
    if (status == Status::kOutputFull) break;
    if (status == Status::kStreamEnd) {
      mode_ = Mode::kEnd;  // after this hand-out
      break;
    }
    if (status != Status::kBlockEnd) return Step::kStopped;
    const std::uint64_t bit = on_in_->Position();
    if (ChunkAt(bit) != nullptr) {
      bit_ = bit;
      on_matched_ = true;
    }
    if (on_matched_) break;
    if (HandOverAt(bit, handed_ + (on_pos_ - on_begin_))) {
      bit_ = bit;
      on_hand_over_ = true;
      break;
    }
  }
  if (on_pos_ == on_begin_) {
    return on_matched_ || on_hand_over_ ? DecodeOn(data, size) : Step::kEnd;
  }
  COUNT_ADD(kBytesAlone, on_pos_ - on_begin_);
  Hand(on_buffer_.data() + on_begin_, on_pos_ - on_begin_, data, size);
  return Step::kData;
}

ParallelDecoder::Next ParallelDecoder::Impl::Pull(const std::uint8_t** data, std::size_t* size) {
  Recycle(&lent_);
  // Memory that runs short on this thread (our decoder's tables, its input
  // window) stops the parallel decode like damage does.
  try {
    for (;;) {
      Step step = Step::kNext;
      switch (mode_) {
        case Mode::kEnd:
          return Next::kEnd;
        case Mode::kStopped:
          return Next::kStopped;
        case Mode::kHandOver:
          return Next::kHandOver;
        case Mode::kChunk:
          if (Chunk* chunk = ChunkAt(bit_)) {
            COUNT(kChunkFollowed);
            passed_ = 0;
            // Markers name bytes of the window as it stands now.
            std::fill(window_.begin(), window_.end(), 0);
            std::copy(history_.begin(), history_.end(), window_.end() - history_.size());
            first_valid_ = kWindowSize - history_.size();
            following_ = chunk;
            mode_ = Mode::kFollow;
            continue;
          }
          // No chunk starts here: decode on to where one does.
          mode_ = StartDecodeOn() ? Mode::kDecodeOn : Mode::kStopped;
          continue;
        case Mode::kFollow:
          step = FollowChunk(data, size);
          break;
        case Mode::kDecodeOn:
          step = DecodeOn(data, size);
          break;
      }
      if (step == Step::kData) return Next::kData;
      if (step == Step::kEnd) mode_ = Mode::kEnd;
      if (step == Step::kStopped) mode_ = Mode::kStopped;
      if (step == Step::kHandOver) mode_ = Mode::kHandOver;
      if (step == Step::kNext) mode_ = Mode::kChunk;
    }
  } catch (const std::bad_alloc&) {
    mode_ = Mode::kStopped;
    return Next::kStopped;
  }
}

ParallelDecoder::ParallelDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParallelDecoder::~ParallelDecoder() = default;

std::unique_ptr<ParallelDecoder> ParallelDecoder::Start(const ReadFn& read, std::uint64_t size,
                                                        const ParallelOptions& options) {
  // Positions count bits in 64 bits: no stream is that large, but a
  // recorded size may claim it.
  if (size <= options.chunk_size || size >= (std::uint64_t{1} << 60)) return nullptr;
  try {
    if (!OptionsProblem(options).empty()) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(read, size, options);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Without the ratio check the workers start at once; with it, at the
  // first block end past the stream's start (HandOverAt).
  if (!options.ratio_check && !impl->StartWorkers()) return nullptr;
  std::unique_ptr<ParallelDecoder> decoder(new (std::nothrow) ParallelDecoder(std::move(impl)));
  return decoder;  // the workers stop with impl when this is nullptr
}

ParallelDecoder::Next ParallelDecoder::Pull(const std::uint8_t** data, std::size_t* size) {
  return impl_->Pull(data, size);
}

std::uint64_t ParallelDecoder::HandOverBit() const { return impl_->HandOverBit(); }
std::span<const std::uint8_t> ParallelDecoder::Window() const { return impl_->Window(); }

std::string OptionsProblem(const ParallelOptions& options) {
  const auto outside = [](const char* name, std::uint64_t value, std::uint64_t least,
                          std::uint64_t most) {
    if (value >= least && value <= most) return std::string();
    return std::string(name) + " " + std::to_string(value) + " is outside " +
           std::to_string(least) + " to " + std::to_string(most);
  };
  std::string problem = outside("workers", options.workers, 1, kMostWorkers);
  if (problem.empty()) {
    problem = outside("chunk size", options.chunk_size, kSmallestChunk, kLargestChunk);
  }
  if (problem.empty()) {
    problem = outside("piece size", options.piece_size, kSmallestPiece, kLargestPiece);
  }
  if (problem.empty()) problem = outside("memory", options.memory, 0, kLargestMemory);
  return problem;
}

std::uint64_t LostBuffers() { return lost_buffers.load(); }

std::size_t ParallelMemory(unsigned workers) {
  return std::size_t{workers} * (std::size_t{3} << 20);
}

unsigned ParallelWorkers(std::uint64_t compressed_size, unsigned processors) {
  if (compressed_size < kParallelThreshold || processors < kMinWorkers) return 0;
  return std::min(processors, kMaxWorkers);
}

}  // namespace flate
