// The names of test instances run once per bus completion mode.
#include "tests/support/completion_name.h"

std::string CompletionName(const testing::TestParamInfo<usb::Completion>& info) {
    switch (info.param) {
        case usb::Completion::Inline: return "Inline";
        case usb::Completion::Threaded: return "Threaded";
        case usb::Completion::Pending: break;
    }
    return "Pending";
}
