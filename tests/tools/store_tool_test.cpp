#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "store_tool.h"

namespace orlenta::tools {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StoreTool : public ::testing::Test {
 protected:
  StoreTool() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("orlenta-tool-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~StoreTool() override { fs::remove_all(dir_); }

  void Write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string WebP(std::string_view payload) {
    return std::string("RIFF\0\0\0\0WEBP", 12) + std::string(payload);
  }

  // Runs the tool with settings from a deploy.yaml in the scratch folder.
  int Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"--settings", (dir_ / "deploy.yaml").string()});
    return RunStoreTool(args, out_, err_, std::move(env));
  }

  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(StoreTool, PackListGetCheckRoundTrip) {
  Write(dir_ / "deploy.yaml",
        "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
        "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  Write(dir_ / "src/demo/1/0/0.webp", WebP("zero"));
  Write(dir_ / "src/demo/1/0/1.webp", WebP("one"));
  Write(dir_ / "src/demo/1/1/0.WEBP", WebP("two"));
  Write(dir_ / "src/notes.txt", "not a tile");
  Write(dir_ / "src/demo/1/1/1.webp", "not webp data");

  ASSERT_EQ(Run({"pack", (dir_ / "src").string(), "-o", (dir_ / "out/maps.dat").string()}), 0)
      << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("3 tiles (46 bytes) imported, 1 skipped, 1 failed"));
  EXPECT_THAT(err_.str(), HasSubstr("notes.txt 不是 webp 文件"));

  ASSERT_EQ(Run({"list", (dir_ / "out/maps.dat").string()}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "demo/1/0/0.webp\t16\ndemo/1/0/1.webp\t15\ndemo/1/1/0.webp\t15\n"
            "maps:\n  demo\t3\n3 tiles, 46 bytes of data\n");

  ASSERT_EQ(Run({"get", (dir_ / "out/maps.dat").string(), "demo/1/0/1.webp"}), 0);
  EXPECT_EQ(out_.str(), WebP("one"));
  EXPECT_EQ(Run({"get", (dir_ / "out/maps.dat").string(), "demo/9/9/9.webp"}), 1);

  ASSERT_EQ(Run({"check", (dir_ / "out/maps.dat").string()}), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("3 tiles, 46 bytes of data, 0 unreadable, 0 not WebP"));

  // The environment overrides the file; a different key reads noise.
  EXPECT_EQ(Run({"check", (dir_ / "out/maps.dat").string()},
                {{"ORLENTA_DATA_KEY", "vutsrqponmlkjihgfedcba9876543210"}}),
            1);
  EXPECT_THAT(out_.str(), HasSubstr("3 not WebP"));

  // pack never overwrites an existing store.
  EXPECT_EQ(Run({"pack", (dir_ / "src").string(), "-o", (dir_ / "out/maps.dat").string()}), 1);
}

TEST_F(StoreTool, ReportsMisuseAndMissingSettings) {
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(Run({"frobnicate"}), 2);
  EXPECT_EQ(Run({"get", "only-one-argument"}), 2);
  EXPECT_EQ(Run({"list", (dir_ / "x.dat").string()}), 1);  // no deploy.yaml, no key
  EXPECT_THAT(err_.str(), HasSubstr("no data key"));
  Write(dir_ / "bad.dat", "short");
  EXPECT_EQ(Run({"check", (dir_ / "bad.dat").string()},
                {{"ORLENTA_DATA_KEY", "0123456789abcdefghijklmnopqrstuv"},
                 {"ORLENTA_DATA_IV", "000102030405060708090a0b0c0d0e0f"}}),
            1);
  EXPECT_THAT(err_.str(), HasSubstr("地图数据文件太小（5 字节）"));
}

}  // namespace
}  // namespace orlenta::tools
