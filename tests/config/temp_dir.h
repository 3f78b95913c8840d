// A fresh folder for one test, removed afterwards, and files written into it.
#pragma once

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace orlenta::config {

class TempDirTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(std::string_view name, std::string_view content) {
    const auto path = dir_ / name;
    orlenta::testing::WriteFile(path, content);
    return path;
  }

  orlenta::testing::ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

}  // namespace orlenta::config
