// Shows that a fuzz target's invariant checks fire: puts a deliberately wrong driver piece
// in place (chosen by name from the target's mutants file), then replays seeds, which must
// now abort with the invariant's message. The CTest entry looks for that message.
//
//   fuzz_timer_services_bite unguarded-set-period Fuzz/Timer/corpus/fuzz_timer_services/...
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
bool SelectMutant(const char* name);  // the target's mutants file

int main(int argc, char** argv) {
  // The abort is the expected outcome: end normally so the test reads the message, not a crash.
  std::signal(SIGABRT, [](int) {
    static const char text[] = "bite: the invariant check aborted the replay\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(3);
  });
  if (argc < 3 || !SelectMutant(argv[1])) {
    std::fprintf(stderr, "usage: %s MUTANT SEED...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
      std::fprintf(stderr, "no seed at %s\n", argv[i]);
      return 2;
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  // Reaching here means the mutant went unnoticed.
  std::printf("the mutant passed every seed\n");
  return 1;
}
