#pragma once

#include <QByteArray>
#include <QVariant>

#include <optional>
#include <string>

namespace recorder {

// A file upload as version 1 of the store kept it: the uploaded byte count
// as a (signed 32-bit) integer column.
struct FileUploadVersion1 {
    QVariant remotePath;
    QVariant localPath;
    QVariant isUploaded;
    QVariant destination;
    QVariant bytesUploaded;  // null when none was stored
};

// The same record in the current store, with the byte counts as 8 bytes.
struct FileUploadVersion2 {
    QVariant remotePath;
    QVariant localPath;
    QVariant isUploaded;
    QVariant destination;
    QByteArray bytesUploadedBin;
    QByteArray totalSizeBin;
};

// Converts each file upload of a version-1 store. An old count that has
// overflowed into a negative value is logged and becomes 0; the total size is
// not taken over (it is read again from the file whenever it is needed).
class FileUploadToBinaryByteCount {
public:
    // Always succeeds.
    static bool createDestinationInstancesForSourceInstance(const FileUploadVersion1& source,
                                                            FileUploadVersion2* destination);
    // Makes no relationships: the step that copies the rows keeps each row's stream.
    static bool createRelationshipsForDestinationInstance(FileUploadVersion2* destination) { return true; }
};

}  // namespace recorder
