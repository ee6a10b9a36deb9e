// Writes the fuzzers' seed corpora: small archives of the kinds the tests
// build, so that fuzzing starts from inputs that reach every part of the
// reader and of Unzip (ZIP64, data descriptors, folders, damaged records,
// names that must be refused); and for the inflate fuzzer, stream builder
// scripts, a few for each kind of block, code, copy, damage and trailing
// bytes it writes, each on its own.
//
//   make_fuzz_seeds <folder> <inflate folder>
#include <cstdio>
#include <string>
#include <vector>

#include "deflate_builder.h"
#include "support/zip_writer.h"

namespace {

using testzip::Member;

constexpr std::uint32_t Unix(unsigned mode) { return mode << 16; }

struct Seed {
  const char* name;
  std::vector<Member> entries;
  testzip::Options options{};
};

std::vector<Seed> Seeds() {
  const std::string words = "tile map road river town ridge coast lake forest\n";
  std::string text;
  while (text.size() < 3000) text += words;
  const Member dir{.name = "dir/", .external_attributes = Unix(0040755)};
  const Member stored{.name = "dir/a.txt", .data = "alpha"};
  const Member deflated{.name = "b.txt", .data = text, .method = testzip::kDeflate};
  auto with = [](Member m, auto change) {
    change(m);
    return m;
  };
  return {
      {"empty", {}},
      {"stored-and-deflated", {dir, stored, deflated}},
      {"zip64", {dir, stored, deflated}, {.zip64 = true}},
      {"comment", {stored}, {.comment = "archive comment"}},
      {"descriptor", {with(deflated, [](Member& m) { m.flags = testzip::kDataDescriptor; })}},
      {"descriptor-unsigned", {with(stored, [](Member& m) {
         m.flags = testzip::kDataDescriptor;
         m.descriptor_signature = false;
       })}},
      {"descriptor-zip64",
       {with(deflated, [](Member& m) { m.flags = testzip::kDataDescriptor; })},
       {.zip64 = true}},
      {"msdos", {{.name = "ro.txt", .data = "r", .creator = testzip::kMsDos, .external_attributes = 0x21},
                 {.name = "D", .creator = testzip::kMsDos, .external_attributes = 0x10}}},
      {"modes", {{.name = "suid", .data = "s", .external_attributes = Unix(0104755)},
                 {.name = "link", .data = "target", .external_attributes = Unix(0120777)}}},
      {"nested", {{.name = "x/y/z/deep.txt", .data = "deep"}, {.name = "x/y/", .external_attributes = Unix(0040700)}}},
      {"climbs-out", {{.name = "../x.txt", .data = "x"}}},
      {"backslash-climbs-out", {{.name = "a\\..\\..\\x.txt", .data = "x"}}},
      {"drive-name", {{.name = "C:\\x.txt", .data = "x"}}},
      {"itself", {{.name = "/", .external_attributes = Unix(0040755)}}},
      {"nul-byte", {{.name = std::string("a\0b", 3), .data = "x"}}},
      {"file-then-folder", {{.name = "f", .data = "plain"}, {.name = "f/g", .data = "g"}}},
      {"unsupported-method", {with(stored, [](Member& m) { m.method = 12; })}},
      {"bad-crc", {with(deflated, [](Member& m) { m.recorded_crc32 = 1; })}},
      {"short-size", {with(stored, [](Member& m) { m.recorded_uncompressed_size = 2; })}},
      {"local-extra", {with(stored, [](Member& m) { m.local_extra = std::string("\x01\x00\x00\x00", 4); })}},
  };
}

struct NamedScript {
  const char* name;
  fuzzgen::Script script;
};

std::vector<NamedScript> Scripts() {
  using namespace fuzzgen;
  // Settings: s0 = workers - 1 | 4 least memory | 8 ratio check | reads << 4;
  // s1 = chunk rule | parameter << 3; s2 = piece | (adjustment + 32) << 2.
  constexpr unsigned kHalves = 0x00, kQuarters = 0x07 | 2 << 3, kBig = 0x04 | 7 << 3;
  constexpr unsigned kPiece300 = 0x80, kPiece4096 = 0x82;
  // Items: 2,000 bytes of noise; 400 bytes of a 16-letter alphabet; a
  // copy of 103 from 50 back; 201 literals and copies.
  auto noise = [](fuzzgen::Script& s) { s.Byte(kLiterals | (6 * 8 + 3) << 2).Byte(249); };
  auto letters = [](fuzzgen::Script& s) { s.Byte(kLiterals | (3 * 8 + 2) << 2).Byte(99); };
  auto copy = [](fuzzgen::Script& s) { s.Byte(kCopy).Byte(100).Word(49); };
  auto mixed = [](fuzzgen::Script& s) { s.Byte(kMixed).Byte(200); };
  auto dynamic = [&](fuzzgen::Script& s, unsigned op, unsigned shapes) {
    s.Byte(op).Byte(shapes).Byte(4);
    noise(s);
    letters(s);
    copy(s);
    mixed(s);
  };
  std::vector<NamedScript> scripts;
  auto add = [&](const char* name, fuzzgen::Script s) { scripts.push_back({name, s}); };
  {
    fuzzgen::Script s(0x01, kHalves, kPiece4096);
    s.Byte(kStored | 6 << 4)
        .Word(3000)
        .Byte(kStored)
        .Word(0)
        .Byte(kStored | kFinal | 2 << 4)
        .Word(65535);
    add("stored", s);
  }
  {
    fuzzgen::Script s(0x11, kHalves, kPiece300);
    s.Byte(kFixed).Byte(3);
    letters(s);
    copy(s);
    mixed(s);
    s.Byte(kFixed | kFinal).Byte(1);
    noise(s);
    add("fixed", s);
  }
  {
    fuzzgen::Script s(0x02, kHalves, kPiece4096);
    for (int i = 0; i < 3; ++i) dynamic(s, kDynamic, 0);
    dynamic(s, kDynamic | kFinal, 0);
    add("dynamic", s);
  }
  {
    fuzzgen::Script s(0x15, kQuarters, kPiece300);
    for (int i = 0; i < 5; ++i) dynamic(s, kDynamic, 0);
    s.Byte(kFixed | kFinal).Byte(1);
    mixed(s);
    add("dynamic-small-pieces-least-memory", s);
  }
  const struct {
    const char* name;
    unsigned shapes;
  } shapes[] = {{"incomplete-literal-code", 5},       {"oversubscribed-literal-code", 7},
                {"incomplete-distance-code", 4 << 3}, {"oversubscribed-distance-code", 5 << 3},
                {"one-distance-code", 6 << 3},        {"no-distance-code", 7 << 3}};
  for (const auto& shape : shapes) {
    // After 40,000 stored bytes: past the start check's reach, with
    // compressed bytes enough for the multi-core decoder to run (in chunks
    // smaller than these).
    fuzzgen::Script s(0x31, kBig, kPiece4096);
    s.Byte(kStored | 6 << 4).Word(40000);
    dynamic(s, kDynamic, shape.shapes);
    dynamic(s, kDynamic | kFinal, 0);
    add(shape.name, s);
  }
  {
    fuzzgen::Script s(0x42, kHalves, kPiece4096);
    s.Byte(kStored | 6 << 4)
        .Word(33000)
        .Byte(kDynamic | kFinal)
        .Byte(0)
        .Byte(1)
        .Byte(kCopy | 13 << 2)
        .Byte(255)
        .Word(0);
    add("copies-from-32768-back", s);
  }
  {
    fuzzgen::Script s(0x00, kHalves, kPiece4096);
    s.Byte(kFixed | kFinal).Byte(2);
    letters(s);
    s.Byte(kCopy | 2 << 2).Byte(10).Word(5);
    add("copy-before-the-start", s);
  }
  {
    fuzzgen::Script s(0x51, kHalves, kPiece4096);
    s.Byte(kDynamic).Byte(0).Byte(1).Byte(kRun | 3 << 2).Byte(15);
    dynamic(s, kDynamic | kFinal, 0);
    add("long-runs", s);
  }
  {
    fuzzgen::Script s(0x02, kHalves, kPiece4096);
    dynamic(s, kDynamic, 0);
    dynamic(s, kDynamic, 0);
    add("no-final-block", s);
  }
  {
    fuzzgen::Script s(0x02, 0x01 | 1 << 3, kPiece4096);  // chunks from block 1's start
    dynamic(s, kDynamic, 0);
    s.Byte(kRepeat | 7 << 4).Byte(kFixed | kFinal).Byte(1);
    mixed(s);
    add("repeated-blocks", s);
  }
  {
    fuzzgen::Script s(0x02, kHalves, kPiece4096);
    dynamic(s, kDynamic, 0);
    s.Byte(kRaw | 2 << 4).Byte(0x55).Byte(0xAA).Byte(0x07);
    dynamic(s, kDynamic | kFinal, 0);
    add("junk-between-blocks", s);
  }
  {
    fuzzgen::Script s(0x02, kHalves, kPiece4096);
    for (int i = 0; i < 3; ++i) dynamic(s, i == 2 ? kDynamic | kFinal : kDynamic, 0);
    s.Byte(kFlip | kBlock << 4).Word(1 | 40 << 8);
    add("bit-flipped", s);
  }
  {
    fuzzgen::Script s(0x02, kHalves, kPiece4096);
    for (int i = 0; i < 3; ++i) dynamic(s, i == 2 ? kDynamic | kFinal : kDynamic, 0);
    s.Byte(kCut | kFraction << 4).Word(0xA000);
    add("cut-short", s);
  }
  const struct {
    const char* name;
    std::vector<unsigned> bytes;
  } trails[] = {{"trailing-zeros", {kTrail | (kZeros + 4) << 4, 100}},
                {"trailing-noise", {kTrail | kNoise << 4, 50}},
                {"trailing-dynamic-header", {kTrail | kDynamicHeader << 4, 4, 0, 0, 0}},
                {"trailing-stored-header", {kTrail | kStoredHeader << 4, 10, 10, 0}}};
  for (const auto& trail : trails) {
    fuzzgen::Script s(0x01, kBig, kPiece4096);
    dynamic(s, kDynamic | kFinal, 0);
    for (unsigned b : trail.bytes) s.Byte(b);
    add(trail.name, s);
  }
  return scripts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <folder> <inflate folder>\n");
    return 2;
  }
  for (const NamedScript& script : Scripts()) {
    const std::string path = std::string(argv[2]) + "/" + script.name;
    const sys::Error err = testzip::WriteFile(path, "G" + script.script.bytes());
    if (!err.ok()) {
      std::fprintf(stderr, "make_fuzz_seeds: %s\n", err.message().c_str());
      return 1;
    }
  }
  for (const Seed& seed : Seeds()) {
    const std::string path = std::string(argv[1]) + "/" + seed.name + ".zip";
    const sys::Error err = testzip::WriteFile(path, testzip::Build(seed.entries, seed.options));
    if (!err.ok()) {
      std::fprintf(stderr, "make_fuzz_seeds: %s\n", err.message().c_str());
      return 1;
    }
  }
  return 0;
}
