// The form resources: what the program serves is the description as written, and the generator
// refuses a faulty description.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/resources.h"
#include "tests/support/child_process.h"

#ifndef JZ_FORMRES_GEN
#error "JZ_FORMRES_GEN must name the generator"
#endif

namespace fs = std::filesystem;

namespace {

// Binary mode keeps line endings as stored, so comparisons are byte for byte. A file that can't be
// opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FormResourcesTest, TheProgramServesEachDescriptionAsWritten) {
  for (const char* name : {"TJZLOGINDIALOG", "TJZPICKSERVERDLG"}) {
    SCOPED_TRACE(name);
    HRSRC found = FindResource(nullptr, name, RT_RCDATA);
    ASSERT_NE(found, nullptr);
    const void* bytes = LockResource(LoadResource(nullptr, found));
    ASSERT_NE(bytes, nullptr);
    // The length comes from the resource itself, so the copy needs no terminating zero and would
    // keep embedded ones.
    const std::string served(static_cast<const char*>(bytes), SizeofResource(nullptr, found));
    EXPECT_EQ(served, ReadFile(fs::path(JZ_FORMS_DIR) / (std::string(name) + ".txt")));
  }
}

class FormGeneratorTest : public testing::Test {
 protected:
  // The process id in the path keeps test processes running at the same time out of each other's
  // directories.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("jz_formres_gen_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "forms");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& file, const std::string& text) {
    std::ofstream(root_ / "forms" / file, std::ios::binary) << text;
  }
  // Returns the generator's exit code, or -1 on a timeout, so a hang matches neither the 0 nor the
  // 1 the tests expect. Each call replaces errors_ with the captured stderr followed by the
  // runner's own reason.
  int Run() {
    const fs::path err = root_ / "stderr.txt";
    jztest::ChildOptions options;
    options.argv = {JZ_FORMRES_GEN, (root_ / "forms").string(), (root_ / "forms_gen.cpp").string()};
    options.err_path = err.string();
    const jztest::ProgramResult run = jztest::RunProgram(options);
    errors_ = ReadFile(err) + run.why;
    return run.timed_out ? -1 : run.exit_code;
  }

  fs::path root_;
  std::string errors_;
};

TEST_F(FormGeneratorTest, RegistersEachDescriptionUnderItsClassName) {
  Write("TSOMEFORM.txt", "TSomeForm F {\n  Caption = \"x\"\n}\n");
  ASSERT_EQ(Run(), 0) << errors_;
  const std::string source = ReadFile(root_ / "forms_gen.cpp");
  EXPECT_NE(source.find("{\"TSOMEFORM\", RT_RCDATA"), std::string::npos);
  EXPECT_NE(source.find("void RegisterFormResources()"), std::string::npos);
}

TEST_F(FormGeneratorTest, RefusesFaultyDescriptions) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"a syntax fault", "TSOMEFORM.txt", "TSomeForm F {\n  Caption = \"x\n}\n",
       "TSOMEFORM.txt: Form resource line 2"},
      {"a file not named after its class", "TOTHER.txt", "TSomeForm F {\n}\n", "named after its class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the first case's faulty TSOMEFORM.txt would still be there and could fail the
    // second run for the wrong reason.
    fs::remove_all(root_ / "forms");
    fs::create_directories(root_ / "forms");
    Write(c.file, c.text);
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(errors_.find(c.message), std::string::npos) << errors_;
    // The output sits beside forms, not in it, so the reset above doesn't remove it.
    EXPECT_FALSE(fs::exists(root_ / "forms_gen.cpp"));
  }
}

}  // namespace
