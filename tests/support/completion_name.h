// The names of test instances run once per bus completion mode: Inline, Threaded, Pending.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/usb/bus.h"

std::string CompletionName(const testing::TestParamInfo<usb::Completion>& info);
