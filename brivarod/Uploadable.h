#pragma once

// A file uploader or a part uploader waiting for, or holding, an upload slot.
// Two are the same when they upload the same file (or the same part of it).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace brivarod {

class FileUploader;
class PartUploader;
struct UploadContext;

class Uploadable {
public:
    static Uploadable fileUploader(std::shared_ptr<FileUploader> uploader);
    static Uploadable partUploader(std::shared_ptr<PartUploader> uploader);

    bool operator==(const Uploadable& other) const;
    std::size_t hash() const;
    std::string description() const;
    const UploadContext& uploadContext() const;
    // Posts the uploader its `upload` event, which is dropped when
    // `stillGranted` answers false once its turn on the main queue comes.
    void postUpload(std::function<bool()> stillGranted) const;

private:
    std::variant<std::shared_ptr<FileUploader>, std::shared_ptr<PartUploader>> uploader_;
};

}  // namespace brivarod

template <>
struct std::hash<brivarod::Uploadable> {
    std::size_t operator()(const brivarod::Uploadable& u) const { return u.hash(); }
};
