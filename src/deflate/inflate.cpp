// The stream decodes in up to three phases, each taking over from the one
// before past what already went out: the multi-core decoder (when there are
// workers), the build's backend, and zlib, whose answer is the one given.
#include "deflate/inflate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "deflate/backend.h"
#include "sys/timeline.h"

namespace flate {
namespace {

// Compressed input is read, and audits decode, in pieces this large.
constexpr std::size_t kBufferSize = 256 * 1024;

sys::Error Corrupt(std::uint64_t offset) {
  return sys::Error::Failure("flate: corrupt input before offset " + std::to_string(offset));
}
sys::Error UnexpectedEof() { return sys::Error::Failure("unexpected EOF"); }

// The compressed bytes from the stream's start, in pieces.
struct Source {
  const ReadFn* read = nullptr;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> input;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t taken = 0;
  bool ended = false;  // the bytes ended before the recorded size

  bool Drained() const { return begin == end && (taken == size || ended); }

  sys::Error Refill() {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), size - taken));
    std::size_t got = 0;
    sys::Error err = (*read)(taken, input.data(), want, &got);
    if (!err.ok()) return err;
    ended = got == 0;
    taken += got;
    begin = 0;
    end = got;
    return {};
  }
};

enum class Outcome { kData, kEnd, kCorrupt, kCutShort, kReadError };

// The one decode loop: feeds the decoder until it produces output, ends or
// fails. *produced holds what it wrote, with any outcome.
Outcome Step(Inflater* inflater, Source* source, std::uint8_t* out, std::size_t size,
             std::size_t* produced, sys::Error* read_error) {
  for (;;) {
    *produced = 0;
    if (source->begin == source->end && !source->Drained()) {
      *read_error = source->Refill();
      if (!read_error->ok()) return Outcome::kReadError;
    }
    const std::size_t available = source->end - source->begin;
    std::size_t consumed = 0;
    const Inflater::Status status = inflater->Inflate(source->input.data() + source->begin,
                                                      available, &consumed, out, size, produced);
    source->begin += consumed;
    if (status == Inflater::Status::kCorrupt ||
        (status == Inflater::Status::kOk && *produced == 0 && consumed == 0 && available > 0)) {
      return Outcome::kCorrupt;
    }
    if (status == Inflater::Status::kStreamEnd) return Outcome::kEnd;
    if (*produced > 0) return Outcome::kData;
    if (source->Drained()) return Outcome::kCutShort;
  }
}

// What zlib makes of the stream from its start, its output dropped: it runs
// until more than `limit` bytes came out, or it stopped.
struct ZlibRun {
  Outcome outcome = Outcome::kData;
  std::uint64_t decoded = 0;
  std::uint64_t total_in = 0;
  sys::Error read_error;
};

// False when zlib or its buffers cannot be had: no verdict.
bool RunZlib(const ReadFn* read, std::uint64_t size, std::size_t buffer_size, std::uint64_t limit,
             ZlibRun* run) {
  std::unique_ptr<Inflater> zlib = CreateZlibInflater();
  if (!zlib) return false;
  std::vector<std::uint8_t> out;
  Source source;
  source.read = read;
  source.size = size;
  try {
    out.resize(buffer_size);
    source.input.resize(buffer_size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (;;) {
    std::size_t produced = 0;
    run->outcome = Step(zlib.get(), &source, out.data(), out.size(), &produced, &run->read_error);
    run->decoded += produced;
    if (run->outcome != Outcome::kData || run->decoded > limit) break;
  }
  run->total_in = zlib->TotalIn();
  return true;
}

}  // namespace

struct Stream::State {
  enum class Phase { kParallel, kBackend, kZlib, kEnded, kFailed };

  ReadFn read;
  std::uint64_t size = 0;
  Phase phase = Phase::kBackend;
  std::unique_ptr<ParallelDecoder> parallel;
  const std::uint8_t* lent = nullptr;  // parallel output not yet copied out
  std::size_t lent_size = 0;
  std::unique_ptr<Inflater> inflater;
  Source source;
  std::uint64_t handed = 0;   // bytes handed out
  std::uint64_t decoded = 0;  // bytes the current decoder wrote, those skipped included
  std::uint64_t kept = std::numeric_limits<std::uint64_t>::max();
  bool zlib_answered = false;  // zlib decoded the stream to its end or its failure
  bool start_checked = false;
  sys::Error error;

  sys::Error Fail(sys::Error err) {
    error = err;
    phase = Phase::kFailed;
    return err;
  }
  sys::Error StartDecoder(Phase next);
  sys::Error ResumeBackend();
  bool StartLooksDamaged(sys::Error* read_error);
  sys::Error ReadDecoded(std::uint8_t* out, std::size_t size, std::size_t* got);
};

// Starts a sequential decode from the stream's first byte; what it writes
// up to `handed` went out already and is dropped.
sys::Error Stream::State::StartDecoder(Phase next) {
  inflater = next == Phase::kZlib ? CreateZlibInflater() : Inflater::Create();
  if (!inflater) return sys::OutOfMemory();
  phase = next;
  decoded = 0;
  source.begin = source.end = 0;
  source.taken = 0;
  source.ended = false;
  return {};
}

// The backend goes on where the multi-core decoder handed the stream over:
// at a block boundary, with the window it had. Where it cannot, it starts
// from the stream's start and skips what went out. Damage found from here
// on is zlib's to answer from the start, as on every path.
sys::Error Stream::State::ResumeBackend() {
  const std::uint64_t bit = parallel->HandOverBit();
  const std::span<const std::uint8_t> window = parallel->Window();
  std::uint8_t byte = 0;
  std::size_t got = 0;
  const unsigned used = static_cast<unsigned>(bit % 8);
  if (used != 0) {
    sys::Error err = read(bit / 8, &byte, 1, &got);
    if (!err.ok() || got != 1) return StartDecoder(Phase::kBackend);
  }
  inflater = Inflater::Create();
  if (!inflater || !inflater->Resume(static_cast<std::uint8_t>(byte >> used),
                                     used == 0 ? 0 : 8 - used, window.data(), window.size())) {
    return StartDecoder(Phase::kBackend);
  }
  phase = Phase::kBackend;
  decoded = handed;
  source.begin = source.end = 0;
  source.taken = bit / 8 + (used == 0 ? 0 : 1);
  source.ended = false;
  return {};
}

// ISA-L does not check that a copy reaches back no further than the
// stream's start: it copies whatever memory lies there. Only the first
// 32 KiB of output can hold such a copy, so zlib decodes those first; where
// it finds damage there, zlib decodes the stream.
bool Stream::State::StartLooksDamaged(sys::Error* read_error) {
  ZlibRun run;
  // Without zlib here, zlib decodes the stream, or fails for memory itself.
  if (!RunZlib(&read, size, 16 * 1024, kWindowSize - 1, &run)) return true;
  // A read error is read's; data cut short is found again.
  if (run.outcome == Outcome::kReadError) *read_error = run.read_error;
  return run.outcome == Outcome::kCorrupt;
}

sys::Error Stream::State::ReadDecoded(std::uint8_t* out, std::size_t size, std::size_t* got) {
  for (;;) {
    // Output that went out already is decoded again into out and dropped.
    const bool skipping = decoded < handed;
    const std::size_t room =
        skipping ? static_cast<std::size_t>(std::min<std::uint64_t>(size, handed - decoded)) : size;
    std::size_t produced = 0;
    sys::Error read_error;
    const Outcome outcome = TIMELINE_TIMED(
        kDecodeBackend, Step(inflater.get(), &source, out, room, &produced, &read_error));
    const bool short_of_handed = outcome == Outcome::kEnd && decoded + produced < handed;
    if ((outcome == Outcome::kCorrupt || outcome == Outcome::kCutShort || short_of_handed) &&
        phase != Phase::kZlib) {
      // The faster decoder's verdict is not the answer, nor is what it wrote
      // in this call: zlib decodes the stream again.
      sys::Error err = StartDecoder(Phase::kZlib);
      if (!err.ok()) return Fail(err);
      continue;
    }
    decoded += produced;
    const std::size_t fresh = skipping ? 0 : produced;
    handed += fresh;
    *got = fresh;
    sys::Error err;
    switch (outcome) {
      case Outcome::kData:
        if (fresh > 0) return {};
        continue;
      case Outcome::kEnd:
        zlib_answered = phase == Phase::kZlib;
        phase = Phase::kEnded;
        if (decoded >= handed) return {};
        // zlib's whole output is shorter than what a faster decoder handed
        // out: those bytes were not the stream's.
        kept = decoded;
        err = Corrupt(inflater->TotalIn());
        break;
      case Outcome::kCorrupt:
        zlib_answered = true;
        err = Corrupt(inflater->TotalIn());
        break;
      case Outcome::kCutShort:
        zlib_answered = true;
        err = UnexpectedEof();
        break;
      case Outcome::kReadError:
        err = read_error;
        break;
    }
    if (decoded < handed) kept = decoded;
    const sys::Error failed = Fail(err);
    if (fresh > 0) return {};  // the failure comes with the next call
    return failed;
  }
}

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() = default;

sys::Error Stream::Open(const ReadFn& read, std::uint64_t compressed_size, const Options& options,
                        std::unique_ptr<Stream>* stream) {
  stream->reset();
  // A setting outside its range is refused here, never decoded on: some
  // would hang or end the stream early without an error.
  try {
    ParallelOptions parallel = options.parallel;
    parallel.workers = std::max(options.workers, 1u);
    const std::string problem = OptionsProblem(parallel);
    if (!problem.empty()) return sys::Error::Failure("flate: options: " + problem);
  } catch (const std::bad_alloc&) {
    return sys::OutOfMemory();
  }
  std::unique_ptr<State> s(new (std::nothrow) State());
  if (!s) return sys::OutOfMemory();
  // The std library reports a shortage of memory as an exception: here it
  // becomes the value every caller checks.
  try {
    s->read = read;
    s->size = compressed_size;
    s->source.read = &s->read;
    s->source.size = compressed_size;
    s->source.input.resize(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(compressed_size, 1, kBufferSize)));
  } catch (const std::bad_alloc&) {
    return sys::OutOfMemory();
  }
  if (options.workers > 0) {
    ParallelOptions parallel = options.parallel;
    parallel.workers = options.workers;
    s->parallel = ParallelDecoder::Start(s->read, compressed_size, parallel);
  }
  if (s->parallel) {
    s->phase = State::Phase::kParallel;
  } else {
    sys::Error err = s->StartDecoder(State::Phase::kBackend);
    if (!err.ok()) return err;
  }
  stream->reset(new (std::nothrow) Stream(std::move(s)));
  if (!*stream) return sys::OutOfMemory();
  return {};
}

sys::Error Stream::Read(std::uint8_t* out, std::size_t size, std::size_t* got) {
  *got = 0;
  // An error text is a std::string: making one when memory has run out
  // throws, and that becomes the failure.
  try {
    return ReadOn(out, size, got);
  } catch (const std::bad_alloc&) {
    *got = 0;
    return state_->Fail(sys::OutOfMemory());
  }
}

sys::Error Stream::ReadOn(std::uint8_t* out, std::size_t size, std::size_t* got) {
  State* s = state_.get();
  if (size == 0) return s->phase == State::Phase::kFailed ? s->error : sys::Error{};
  for (;;) {
    switch (s->phase) {
      case State::Phase::kFailed:
        return s->error;
      case State::Phase::kEnded:
        return {};
      case State::Phase::kParallel: {
        if (s->lent_size > 0) {
          const std::size_t n = std::min(size, s->lent_size);
          TIMELINE_SPAN(kFollow, n);
          std::memcpy(out, s->lent, n);
          s->lent += n;
          s->lent_size -= n;
          s->handed += n;
          *got = n;
          return {};
        }
        const ParallelDecoder::Next next = s->parallel->Pull(&s->lent, &s->lent_size);
        if (next == ParallelDecoder::Next::kData) continue;
        if (next == ParallelDecoder::Next::kEnd) {
          s->parallel.reset();  // its workers end here
          s->phase = State::Phase::kEnded;
          return {};
        }
        // Handed over: the backend resumes where the output stands. Stopped
        // short: the backend goes on past what went out. Any verdict is the
        // backend's (or zlib's) from here.
        sys::Error err = next == ParallelDecoder::Next::kHandOver
                             ? s->ResumeBackend()
                             : s->StartDecoder(State::Phase::kBackend);
        s->parallel.reset();
        if (!err.ok()) return s->Fail(err);
        continue;
      }
      case State::Phase::kBackend:
        if (!s->start_checked && s->handed < kWindowSize) {
          s->start_checked = true;
          sys::Error read_error;
          const bool damaged = s->StartLooksDamaged(&read_error);
          if (!read_error.ok()) return s->Fail(read_error);
          if (damaged) {
            sys::Error err = s->StartDecoder(State::Phase::kZlib);
            if (!err.ok()) return s->Fail(err);
          }
        }
        return s->ReadDecoded(out, size, got);
      case State::Phase::kZlib:
        return s->ReadDecoded(out, size, got);
    }
  }
}

std::uint64_t Stream::Kept() const { return std::min(state_->kept, state_->handed); }

sys::Error Stream::Audit(std::uint64_t handed) {
  try {
    return AuditOn(handed);
  } catch (const std::bad_alloc&) {
    return {};  // no verdict to be had: the container's own failure stands
  }
}

sys::Error Stream::AuditOn(std::uint64_t handed) {
  State* s = state_.get();
  if (s->zlib_answered) return {};
  ZlibRun run;
  // Without zlib, no verdict to be had: the container's own failure stands;
  // so it does when zlib goes past what went out, ends, or cannot read.
  if (!RunZlib(&s->read, s->size, kBufferSize, handed, &run) || run.decoded > handed ||
      run.outcome == Outcome::kEnd || run.outcome == Outcome::kReadError) {
    return {};
  }
  // zlib stops inside what went out: its answer replaces the container's.
  const sys::Error err = run.outcome == Outcome::kCorrupt ? Corrupt(run.total_in) : UnexpectedEof();
  s->kept = std::min(run.decoded, s->kept);
  s->zlib_answered = true;
  return s->Fail(err);
}

namespace {
std::optional<Options> override_options;
std::uint64_t override_from = 0;
}  // namespace

Options OptionsFor(std::uint64_t compressed_size) {
  if (override_options && compressed_size >= override_from) return *override_options;
  Options options;
  options.workers = ParallelWorkers(compressed_size, sys::ProcessorCount());
  options.parallel.memory = ParallelMemory(options.workers);
  return options;
}

void OverrideOptions(const Options* options, std::uint64_t from) {
  override_options.reset();
  if (options != nullptr) override_options = *options;
  override_from = from;
}

}  // namespace flate
