// The states the crash writer saves, one per generation, shared by the
// writer and binding_store_test: from a loaded table the test finds the
// generation it was saved as and checks it entry for entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding_store.h"

namespace crashstate {

// Generation k: 1 + k % 20 bindings, tag i to device "k<k>-<i>".
inline std::vector<gateway::StoredBinding> stateOf(unsigned long k) {
    std::vector<gateway::StoredBinding> state;
    for (unsigned long i = 0; i <= k % 20; ++i)
        state.push_back({std::to_string(i), "k" + std::to_string(k) + "-" + std::to_string(i)});
    return state;
}

// The generation `bindings` were saved as, when they are exactly one of
// stateOf's states; 0 for an empty table (none saved yet).
inline std::optional<unsigned long> generationOf(
    const std::vector<gateway::StoredBinding>& bindings) {
    if (bindings.empty()) return 0;
    const std::string& first = bindings.front().dev_id;
    const auto dash = first.find('-');
    if (first.size() < 2 || first[0] != 'k' || dash == std::string::npos) return std::nullopt;
    unsigned long k = 0;
    try {
        std::size_t used = 0;
        k = std::stoul(first.substr(1, dash - 1), &used);
        if (used != dash - 1) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (stateOf(k) != bindings) return std::nullopt;
    return k;
}

}  // namespace crashstate
