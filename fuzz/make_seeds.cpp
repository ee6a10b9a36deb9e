// Writes the fuzzer's seed corpus: small archives of the kinds the tests
// build, so that fuzzing starts from inputs that reach every part of the
// reader and of Unzip (ZIP64, data descriptors, folders, damaged records,
// names that must be refused).
//
//   make_fuzz_seeds <folder>
#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <folder>\n");
    return 2;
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
