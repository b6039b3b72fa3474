// vantrel-imagecheck IMAGE [--pdb NAME]     checks a built Vantrel.efi
// vantrel-imagecheck --objects OBJ...       checks the image's objects before the link
// Exits 1 and names every missing property, so the build step that runs it fails.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PeImageCheck.h"

namespace {

bool ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Print(const std::string& what, const vemu::imagecheck::Report& report, bool verbose) {
  if (verbose) {
    for (auto& fact : report.facts) {
      std::printf("%s: %s\n", what.c_str(), fact.c_str());
    }
  }
  for (auto& failure : report.failures) {
    std::fprintf(stderr, "%s: FAILED: %s\n", what.c_str(), failure.c_str());
  }
  return report.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE [--pdb NAME] [--quiet] | --objects OBJ...\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> bytes;
  if (std::string(argv[1]) == "--objects") {
    int status = 0;
    for (int i = 2; i < argc; ++i) {
      if (!ReadFile(argv[i], &bytes)) {
        std::fprintf(stderr, "%s: cannot read\n", argv[i]);
        status = 1;
        continue;
      }
      status |= Print(argv[i], vemu::imagecheck::CheckObject(bytes, argv[i]), false);
    }
    return status;
  }
  std::string path = argv[1];
  std::string pdb = "Vantrel.pdb";
  bool verbose = true;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--pdb" && i + 1 < argc) {
      pdb = argv[++i];
    } else if (arg == "--quiet") {
      verbose = false;
    }
  }
  if (!ReadFile(path, &bytes)) {
    std::fprintf(stderr, "%s: cannot read\n", path.c_str());
    return 1;
  }
  int status = Print(path, vemu::imagecheck::CheckImage(bytes, pdb), verbose);
  if (status == 0) {
    std::printf("%s: all image properties hold\n", path.c_str());
  }
  return status;
}
