// Test fixture: a fresh state root and a fresh current folder holding the
// test catalogues, with message boxes going to the recorder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OrbalFlow/OrbalFlow.h"
#include "SolvaneMessage/ISolvaneMngMessage.h"
#include "plat/dialogs.h"
#include "testsupport.h"

class CatalogueFolder : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
        previous_ = std::filesystem::current_path();
        for (const char* name : {"message.runtime.xml", "message.solvaneui.xml"}) {
            std::filesystem::copy_file(std::filesystem::path(SOLVANE_TEST_DATA) / name, folder_.path() / name);
        }
        std::filesystem::current_path(folder_.path());
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        plat::DialogRecorder::ForceHeadless(false);
    }

    void WriteFile(const std::string& name, const std::string& text) {
        std::ofstream out(folder_.path() / name, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // A stream holding `bytes`; destroyed with the fixture.
    OrbalFlow::_THandle* Stream(const std::string& bytes = std::string()) {
        OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
        if (!bytes.empty()) {
            OrbalFlow::Write(stream, bytes.data(), static_cast<int>(bytes.size()));
        }
        streams_.push_back(stream);
        return stream;
    }
    static std::string Contents(OrbalFlow::_THandle* stream) {
        std::string bytes(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
        OrbalFlow::Peek(stream, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }

    ~CatalogueFolder() override {
        for (OrbalFlow::_THandle* stream : streams_) {
            OrbalFlow::DestroyHandle(stream);
        }
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir folder_;
    std::filesystem::path previous_;
    std::vector<OrbalFlow::_THandle*> streams_;
};

// Little-endian u32 and a length-prefixed text, for building records.
inline std::string U32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}
inline std::string Text(const std::string& text) { return U32(static_cast<uint32_t>(text.size())) + text; }

// Releases an ISolvaneMessage or ISolvaneMngMessage at scope end.
template <class T>
struct Released {
    T* p = nullptr;
    ~Released() {
        if (p) {
            p->Release();
        }
    }
    T* operator->() const { return p; }
    T** out() { return &p; }
};
