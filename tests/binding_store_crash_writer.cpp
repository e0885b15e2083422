// Test helper: binding_store_crash_writer DIR
//
// Loads the bindings kept in DIR, finds the generation they were saved as,
// and saves the following generations as fast as it can until it is killed.
// Exits 1 when the loaded file is not one of the states it saves, or a save
// fails.
#include <cstdio>

#include "binding_store.h"
#include "binding_store_crash_state.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: binding_store_crash_writer DIR\n");
        return 2;
    }
    const gateway::BindingStore store(argv[1]);
    const auto loaded = store.load();
    const auto generation = crashstate::generationOf(loaded.bindings);
    if (!generation) return 1;
    // The test's kill window starts here: a writer slow to start (under an
    // emulator) is not killed before it could save anything.
    std::printf("loaded\n");
    std::fflush(stdout);
    for (unsigned long k = *generation + 1;; ++k) {
        if (!store.save(crashstate::stateOf(k))) return 1;
    }
}
