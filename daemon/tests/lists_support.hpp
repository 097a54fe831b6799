// Fixtures shared by the tests of the command line, configuration, lists and power actions.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelpdm/log.hpp"
#include "kelpdm_test/log_capture.hpp"
#include "kelpdm_test/temp_dir.hpp"

namespace kelpdmd::test_support {

using TempDir = kelpdm::test::TempDir;

using LogCapture = kelpdm::test::LogCapture;

}  // namespace kelpdmd::test_support
