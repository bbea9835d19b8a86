/*
 * Copies the four plain fields of an upload row unchanged and turns its integer byte count into
 * the encoded form, with 0 standing in for a count that is absent or negative.
 */
#include "recorder/migrations/FileUploadToBinaryByteCount.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Library/FileUpload.h"

namespace recorder {

bool FileUploadToBinaryByteCount::createDestinationInstancesForSourceInstance(const FileUploadVersion1& source,
                                                                              FileUploadVersion2* destination) {
    destination->remotePath = source.remotePath;
    destination->localPath = source.localPath;
    destination->isUploaded = source.isUploaded;
    destination->destination = source.destination;
    uint64_t count = 0;
    if (!source.bytesUploaded.isNull()) {
        // Read as a signed 32-bit number to expose the wrap: 3000000000 bytes come out as
        // -1294967296, which is replaced by 0.
        auto value = static_cast<int32_t>(source.bytesUploaded.toLongLong());
        if (value < 0) {
            groundwork::BRVLog("Detected overflow in \"bytesUploaded\" while upgrading file %s",
                               destination->remotePath.toString().toUtf8().constData());
            groundwork::BRVLog("Found overflowed value %i, replacing with 0", value);
        } else {
            count = static_cast<uint64_t>(value);
        }
    }
    // Zero is encoded as well, so neither new column is left empty.
    destination->bytesUploadedBin = encodeByteCount(count);
    destination->totalSizeBin = encodeByteCount(0);
    return true;
}

}  // namespace recorder
