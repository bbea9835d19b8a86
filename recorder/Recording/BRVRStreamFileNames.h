#pragma once

#include <optional>
#include <string>

// Names of a stream's files in the recording folder. Every name starts with
// the stream id as lower-case UUID text ("sid"). The stream id and tag become
// part of a path, so both are checked: a stream id that is not a UUID, or a tag
// that is not a plain word, gives no name.
class BRVRStreamFileNames {
public:
    BRVRStreamFileNames() = delete;

    // The canonical lower-case 36-character text of a UUID written with or
    // without braces, in any case; nothing when it is not a UUID.
    static std::optional<std::string> sid(const std::string& streamId);

    // "<sid>.<tag>.<bitrate>.brvra"; nothing when the bitrate is not above 0.
    static std::optional<std::string> audioFileName(const std::string& streamId, const std::string& streamTag,
                                                    int aacBitrate);
    // "<sid>.hist.dat"
    static std::optional<std::string> histFileName(const std::string& streamId);
    // "<sid>.<tag>.<bitrate>.brvrv", the raw video file of one ladder level.
    static std::optional<std::string> videoFileName(const std::string& streamId, const std::string& streamTag,
                                                    int levelBitrate);
    // "<folder>/<sid>.<tag>.localview.mp4", a full path.
    static std::optional<std::string> localViewPath(const std::string& folder, const std::string& streamId,
                                                    const std::string& streamTag);

    // The folder path with the name appended as one path component.
    static std::string pathInFolder(const std::string& folder, const std::string& name);
};
