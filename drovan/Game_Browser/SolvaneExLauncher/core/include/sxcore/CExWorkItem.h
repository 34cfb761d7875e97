// Work items: one call of a named function in an add-on library, with up to
// seven text parameters (CExWorkItem), and one "run" step of a KL2 workflow
// (CExRpcItem: a library call or a companion program). This header holds
// what the items are made of; KL2 documents and xCommands fill them.
//
// Texts longer than their fields are refused (the item keeps what it had):
// a cut module or function name would name something else.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CExWorkItem {
public:
    static constexpr int kMaxParameters = 7;
    static constexpr size_t kMaxFolder = 259;
    static constexpr size_t kMaxModule = 63;
    static constexpr size_t kMaxFunction = 63;
    static constexpr size_t kMaxGameId = 31;

    CExWorkItem() = default;
    virtual ~CExWorkItem() = default;
    CExWorkItem(const CExWorkItem&) = delete;
    CExWorkItem& operator=(const CExWorkItem&) = delete;

    // A null text changes nothing.
    void SetGameID(const char* text);
    void SetFolder(const char* text);
    void SetModule(const char* text);
    void SetFunction(const char* text);
    // Appends a copy; null adds nothing; with seven parameters already the
    // warning "Too many parameter for <module>::<function>" is logged and
    // nothing is added.
    void AddParameter(const char* text);
    // The parameter at index below the count; null at the count; "" past it.
    const char* GetParameter(int index) const;
    // Replaces the text of a parameter below the count (null: nothing).
    void SetParameter(int index, const char* text);

    int Count() const { return static_cast<int>(parameters_.size()); }
    const std::string& GameID() const { return gameId_; }
    const std::string& Folder() const { return folder_; }
    const std::string& Module() const { return module_; }
    const std::string& Function() const { return function_; }

protected:
    std::string gameId_;
    std::string folder_;
    std::string module_;
    std::string function_;
    std::vector<std::string> parameters_;
};

class CExRpcItem : public CExWorkItem {
public:
    static constexpr size_t kMaxType = 7;
    static constexpr size_t kMaxArgument = 259;

    // A null text changes nothing.
    void SetType(const char* text);
    void SetArgument(const char* text);
    // Option letters: "w" waits, "m" reports by message box, "t" reports a
    // failure and also waits. Null changes nothing; without "w" or "t" the
    // item runs without waiting.
    void SetOption(const char* text);

    const std::string& Type() const { return type_; }
    // "exe" without regard to case: a program; anything else a library call.
    bool IsProgram() const;
    const std::string& Argument() const { return argument_; }
    bool Wait() const { return wait_; }
    bool TerminateOnFailure() const { return terminateOnFailure_; }
    bool MessageBox() const { return messageBox_; }

private:
    std::string type_;
    std::string argument_;
    bool wait_ = true;
    bool terminateOnFailure_ = false;
    bool messageBox_ = false;
};
