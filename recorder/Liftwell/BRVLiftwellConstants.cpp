/*
 * Translates job states and error kinds to JSON words and back by position in two word tables. The
 * order of each table therefore has to follow the numeric constants: a word moved or inserted
 * changes what stored jobs mean. Numbers are range-checked before they index a table, and words
 * are lowered before the search, so unexpected input ends in a fallback value and never in an
 * out-of-range read.
 */
#include "recorder/Liftwell/BRVLiftwellConstants.h"

#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cctype>

namespace liftwell {

namespace {

constexpr std::array<const char*, 6> kStateWords = {"paused", "retry", "restart", "running", "completed", "errored"};
constexpr std::array<const char*, 5> kErrorWords = {"none", "init", "upload", "close", "verify"};

std::string lowered(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string BRVLiftwellConstants::stringForJobState(BRVUploadJobState state) {
    // "unknown" is not in the table, so it reads back as -1.
    if (state < 0 || state >= static_cast<BRVUploadJobState>(kStateWords.size())) return "unknown";
    return kStateWords[static_cast<std::size_t>(state)];
}

BRVUploadJobState BRVLiftwellConstants::jobStateForString(const std::string& word) {
    const std::string lower = lowered(word);
    for (std::size_t i = 0; i < kStateWords.size(); ++i)
        if (lower == kStateWords[i]) return static_cast<BRVUploadJobState>(i);
    return kJobStateUnknown;
}

BRVUploadJobState BRVLiftwellConstants::jobStateForString(const QJsonValue& word) {
    return word.isString() ? jobStateForString(word.toString().toStdString()) : kJobStateUnknown;
}

std::string BRVLiftwellConstants::stringForErrorState(BRVUploadJobErrorState state) {
    if (state < -1 || state > kErrorStateVerify) return "unknown";
    // The shift makes -1 index 0 and 3 index 4, the last word.
    const int index = state + 1;  // "none" (-1) first
    return kErrorWords[static_cast<std::size_t>(index)];
}

BRVUploadJobErrorState BRVLiftwellConstants::errorStateForString(const std::string& word) {
    // The search undoes that shift: "upload" matches at i = 2 and gives 1.
    const std::string lower = lowered(word);
    // "none" reads as -1 like any other word outside the four kinds.
    for (std::size_t i = 1; i < kErrorWords.size(); ++i)
        if (lower == kErrorWords[i]) return static_cast<BRVUploadJobErrorState>(i) - 1;
    return kErrorStateNone;
}

BRVUploadJobErrorState BRVLiftwellConstants::errorStateForString(const QJsonValue& word) {
    return word.isString() ? errorStateForString(word.toString().toStdString()) : kErrorStateNone;
}

}  // namespace liftwell
