#pragma once

namespace liftwell {

// What a file upload operation handles, one at a time on its owner queue:
// its start, each reply of its calls, each pause that ends, a cancel.
enum class BRVFileUploadEvent {
    Start,
    FilesChecked,
    ChunkSizeAnswered,
    FileOpened,
    ChunkRead,
    ChunkAnswered,
    DigestMade,
    VerifyAnswered,
    CloseAnswered,
    PauseOver,
    Cancel,
};

}  // namespace liftwell
