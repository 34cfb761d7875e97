// pmx::CMetpParser: reads and writes the game string, the portal's hand-over
// record for a game start.
//
//   [prefix] head authority "/" seg1 "/" seg2 "/" seg3 ";" items ["\r\n"]
//   head   = "metp://" (text form) | "mebp://" (binary form); "metp://"
//            anywhere in the text wins over an earlier "mebp://"
//   authority = [host [":" port]]            (may be empty)
//   items  = item *("&" item)                (text form)
//          | "binary:" len "=" bytes         (binary form, one item)
//   item   = key ":" len "=" value           (len: decimal byte count,
//                                             at most 31 characters of text)
//
// A value is exactly len bytes, so it may hold "&", "=", ":" or ";". The
// first occurrence of a key counts. When the first key of the text form is
// "zip", its value is a CLibDocZip block whose inflated bytes replace
// everything after the header's ";".
//
// The parser never reads outside the text it is given: a declared length
// that runs past the end, or a negative one, makes the string invalid.
// Texts are narrow (UTF-8); parsers are not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pmx {

class CMetpParser {
public:
    enum Form : int { kFormNone = 0, kFormText = 1, kFormBinary = 2 };

    static constexpr std::string_view kTextHead = "metp://";
    static constexpr std::string_view kBinaryHead = "mebp://";
    // Longest text of a declared length.
    static constexpr size_t kMaxLengthText = 31;

    // Parses the first `length` bytes of text (0: up to its NUL). The flag is
    // not used. Never fails: an invalid game string leaves a parser of form 0
    // or without items.
    explicit CMetpParser(const char* text, int length = 0, int flag = 0);
    virtual ~CMetpParser() = default;
    CMetpParser(const CMetpParser&) = delete;
    CMetpParser& operator=(const CMetpParser&) = delete;

    // Always false; kept for callers that ask.
    virtual bool IsEncrypted() const { return false; }

    // Length of the game string at the start of text (prefix included, the
    // optional "\r\n" too), 0 when it is no valid game string; stores the
    // form it found.
    static int Measure(const char* text, int length, int* form = nullptr);

    // Value of key and its byte length (text form only). The pointer stays
    // valid until the parser changes or dies; a zero byte follows the value.
    bool GetValue(const char* key, const char** value, int* length) const;
    // The value's leading decimal digits (optionally signed); values past
    // the int range are clamped. False when the key is absent.
    bool GetIntValue(const char* key, int* value) const;
    bool HasKey(const char* key) const;
    // Replaces the value of an existing key (text form only); false when the
    // key is absent. Marks the parser modified, so GetText renders anew.
    bool SetValue(const char* key, const char* text);
    // Adds a key (text form only); an existing key keeps its value.
    bool AddValue(const char* key, const char* text);
    bool AddValue(std::string_view key, std::string_view value);

    // The game string: the text it was parsed from while unchanged, else a
    // fresh rendering (items in key order, "\r\n" at the end). False with
    // (null, 0) when there is no form or no header was parsed. The text is
    // the parser's and ends with a zero byte not counted in length.
    bool GetText(const char** text, int* length);

    int form() const { return form_; }
    bool parsed() const { return parsed_; }
    bool modified() const { return modified_; }
    const std::optional<std::string>& host() const { return host_; }
    uint16_t port() const { return port_; }
    const std::string& segment1() const { return segment1_; }
    const std::string& segment2() const { return segment2_; }
    const std::string& segment3() const { return segment3_; }
    const std::string& binaryValue() const { return binary_; }
    const std::map<std::string, std::string>& items() const { return items_; }

private:
    bool ParseHeader(std::string_view text);
    void ParseItems();
    bool WalkItems(std::string_view items);
    void Clear();

    int form_ = kFormNone;
    bool parsed_ = false;
    bool modified_ = false;
    std::string text_;  // cached text
    std::optional<std::string> host_;
    uint16_t port_ = 0;
    std::string segment1_;
    std::string segment2_;
    std::string segment3_;
    std::string binary_;
    size_t headerEnd_ = 0;  // offset just past the header's ";" in text_
    // std::string orders keys byte-wise (as unsigned bytes); a key that is a
    // prefix of another comes first.
    std::map<std::string, std::string> items_;
};

}  // namespace pmx
