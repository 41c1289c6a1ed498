/*
 * Doubles and helpers shared by the firmware tests. `ScriptedPrompt` and `RecordingSink` record
 * every call they receive. `LoadAsView` sends a load's non-empty message to the prompt as an error
 * box. `TempFolderTest` gives each test a fresh mkdtemp folder and writes named files into it.
 */
#pragma once
// Test doubles and temporary files for the firmware tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/image_loader.h"
#include "platform/testing/bytes.h"
#include "platform/user_prompt.h"

namespace quillon::testing {

// Records every box; answers questions from a script (No when the script is empty).
class ScriptedPrompt : public UserPrompt {
  public:
    // The arguments of one recorded call, copied because the string_views may not outlive it.
    struct Box {
        std::string text;
        std::string caption;
        PromptIcon icon;
    };

    void ShowMessage(std::string_view text, std::string_view caption, PromptIcon icon) override {
        messages.push_back({std::string(text), std::string(caption), icon});
    }
    bool AskYesNo(std::string_view text, std::string_view caption, PromptIcon icon) override {
        // The question is recorded before the answer is chosen, so it is counted even when the
        // script is exhausted.
        questions.push_back({std::string(text), std::string(caption), icon});
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::vector<Box> messages;
    std::vector<Box> questions;
    std::deque<bool> answers;
};

class RecordingSink : public ImageLoadSink {
  public:
    // Statuses and titles are kept in call order, so tests can compare whole sequences such as
    // opened, then loaded.
    void SetStatusText(std::string_view text) override { statuses.emplace_back(text); }
    void SetTitleForFile(std::string_view path) override { titles.emplace_back(path); }

    std::vector<std::string> statuses;
    std::vector<std::string> titles;
};

// Loads as the view does: what the result says goes into a box.
inline LoadResult LoadAsView(FirmwareImage& image, MatchState& state,
                             const std::filesystem::path& path, ProgramType type,
                             ScriptedPrompt& prompt, ImageLoadSink& sink) {
    LoadResult result = LoadImageFile(image, state, path, type, sink);
    // The box has an empty caption and the Error icon; an empty message shows nothing.
    if (!result.message.empty()) prompt.ShowMessage(result.message, {}, PromptIcon::Error);
    return result;
}

// A fresh folder per test, removed afterwards.
class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "quillon-fw-XXXXXX";
        // mkdtemp writes into the string's buffer in place, and the string keeps its length, so
        // `pattern` then holds the created folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps TearDown from throwing when removal fails.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
        const std::filesystem::path path = dir_ / name;
        // Parent folders are created, so names with a folder part, such as "sub/x.bin", can be
        // written.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path Write(const std::string& name, std::string_view text) {
        return Write(name, ToBytes(text));
    }

    std::filesystem::path dir_;
};

}  // namespace quillon::testing
