// What the platform's verifier says of a run: the kernel rules the driver broke and what it still holds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumora {

struct VerifierVerdict {
    int violations = 0;
    std::string firstViolation;               // empty when there is none
    std::vector<std::string> stillAllocated;  // one line per pool block, IRP, MDL or mapping not given back
    size_t poolBytes = 0;                     // the pool blocks' bytes among them

    bool Clean() const { return violations == 0 && stillAllocated.empty(); }
    // Empty when clean; otherwise the first violation and each allocation, a line each.
    std::string Text() const {
        std::string text;
        if (violations != 0) {
            text += std::to_string(violations) + " violation(s), the first: " + firstViolation + "\n";
        }
        for (const std::string& allocation : stillAllocated) {
            text += "still allocated: " + allocation + "\n";
        }
        return text;
    }
};

}  // namespace lumora
