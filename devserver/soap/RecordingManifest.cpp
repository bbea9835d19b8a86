/*
 * Turns the XML of a finished recording into a RecordingManifest, or into the first reason to
 * refuse it. parse() checks the declaration, the size limit, the root and its namespace, then
 * read() goes through the tree in document order. Each nesting level has its own Children cursor,
 * which moves forward only, so the sequence of calls in a reader is itself the required order of
 * elements. A reader has to finish a cursor with end(), since nothing else notices leftover
 * elements. Faults are thrown from any depth and caught in parse().
 */
#include "devserver/soap/RecordingManifest.h"

#include <set>

#include "devserver/soap/SoapParameters.h"
#include "xml/XMLDocument.h"

namespace devserver::soap {
namespace {

using brv::xml::XMLDocument;
using brv::xml::XMLElement;

// 4 MiB, or 4194304 bytes, given to the XML parser as its limit.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
// Compared as raw text, so the declaration must be spelled exactly like this: single quotes or
// spaces around the equals sign do not match.
const char* const kXsiDeclaration = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// Thrown inside the reader only; parse() turns it into its reason.
struct ManifestFault {
    std::string reason;
};

// Marked noreturn, so the code after a call may rely on the tested condition without a return of
// its own.
[[noreturn]] void refuse(const std::string& reason) { throw ManifestFault{reason}; }

// Walks the child elements of one element in order.
class Children {
public:
    // For <A>x<B>y</B></A> the parent's text is "xy" but the children's is "y", so it is refused.
    // An element without children skips the test, as it may hold text.
    explicit Children(const XMLElement& parent) : parent_(parent), children_(parent.children()) {
        // An element holds text or child elements, never both: its text is
        // then exactly its children's text.
        std::string childText;
        for (const auto& child : children_) childText += child.stringValue();
        if (!children_.empty() && childText != parent.stringValue())
            refuse("<" + parent.name() + "> holds text beside its child elements");
    }

    // Looks without taking, which is how optional and repeated elements are detected. False once
    // all children are used.
    bool nextIs(const std::string& name) const { return at_ < children_.size() && children_[at_].name() == name; }

    // Takes the next child, which must have this name; nothing is skipped to find it. Positions in
    // the message count from 1, so a fault at the first child reports position 1.
    XMLElement element(const std::string& name) {
        if (!nextIs(name))
            refuse("<" + parent_.name() + "> needs <" + name + "> at position " + std::to_string(at_ + 1) +
                   (at_ < children_.size() ? ", found <" + children_[at_].name() + ">" : ""));
        return children_[at_++];
    }

    // An empty element passes and gives "", so a value that must not be empty needs a form check
    // as well.
    std::string text(const std::string& name) {
        const XMLElement child = element(name);
        if (!child.children().empty()) refuse("<" + name + "> must hold text");
        return child.stringValue();
    }

    // The form function decides on the whole text, and a refused value is quoted in the message to
    // help find it in the manifest.
    std::string text(const std::string& name, bool (*form)(const std::string&), const char* formName) {
        std::string value = text(name);
        if (!form(value)) refuse("<" + parent_.name() + "><" + name + "> is not " + formName + ": " + value);
        return value;
    }

    std::string constant(const std::string& name, const std::string& expected) {
        std::string value = text(name);
        if (value != expected) refuse("<" + name + "> must be \"" + expected + "\"");
        return value;
    }

    // Takes the next child when it has one of `names`.
    std::optional<XMLElement> oneOf(const std::set<std::string>& names) {
        // Leaves the cursor in place when the name differs, so a loop over this call stops at the
        // first foreign element and the following end() reports it.
        if (at_ < children_.size() && names.count(children_[at_].name())) return children_[at_++];
        return std::nullopt;
    }

    void end() const {
        if (at_ != children_.size()) refuse("unexpected <" + children_[at_].name() + "> in <" + parent_.name() + ">");
    }

private:
    // Copies of the elements, so a cursor may be built from a temporary such as the result of
    // element().
    XMLElement parent_;
    std::vector<XMLElement> children_;
    std::size_t at_ = 0;
};

bool isGuidOrEmpty(const std::string& text) { return text.empty() || isGuid(text); }
bool isTimeOrEmpty(const std::string& text) { return text.empty() || isUtcMillisecondsTime(text); }
bool isTrueOrFalse(const std::string& text) { return text == "true" || text == "false"; }
// Accepts one to ten digits, leading zeros and "0" included. "9999999999" passes although it
// exceeds 32 bits, which does no harm because the number stays text.
bool isSlideNumber(const std::string& text) {
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

RecordingManifest::File readFile(const XMLElement& element) {
    RecordingManifest::File file;
    Children c(element);
    file.filePath = c.text("FilePath");
    file.length = c.text("Length", isUnsignedDecimal, "an unsigned decimal");
    // The reason is required here and refused by end() in a FileInfo. As it can only be Missing or
    // Empty, an empty invalidReason reliably marks a valid file for anyValid().
    if (element.name() == "InvalidFileInfo") {
        file.invalidReason = c.text("Reason");
        if (file.invalidReason != "Missing" && file.invalidReason != "Empty")
            refuse("InvalidFileInfo <Reason> must be Missing or Empty");
    }
    c.end();
    return file;
}

// Valid and invalid files may be mixed in any order, and an empty list is accepted here; the
// stream readers judge what that means.
std::vector<RecordingManifest::File> readFiles(const XMLElement& element) {
    std::vector<RecordingManifest::File> files;
    Children c(element);
    while (auto file = c.oneOf({"FileInfo", "InvalidFileInfo"})) files.push_back(readFile(*file));
    c.end();
    return files;
}

// False for an empty list too, so a stream without files has to be written as the invalid kind.
bool anyValid(const std::vector<RecordingManifest::File>& files) {
    for (const auto& file : files)
        if (file.invalidReason.empty()) return true;
    return false;
}

RecordingManifest::Stream readStream(const XMLElement& element) {
    RecordingManifest::Stream stream;
    // Both element names share this reader; the name sets the flag, which later decides whether a
    // Reason is due and what the files must show.
    stream.valid = element.name() == "Stream";
    Children c(element);
    stream.publicId = c.text("PublicID", isGuid, "a GUID");
    stream.tag = c.text("Tag");
    stream.type = c.text("Type");
    if (stream.type != "Archival" && stream.type != "Streaming") refuse("stream <Type> must be Archival or Streaming");
    // A stream whose first sample time the engine never reported has none.
    stream.startTime = c.text("StartTime", isTimeOrEmpty, "a UTC time with milliseconds");
    stream.endTime = c.text("EndTime", isTimeOrEmpty, "a UTC time with milliseconds");
    stream.isBroadcast = c.text("IsBroadcast", isTrueOrFalse, "true or false") == "true";
    // Optional, so it is read only when it comes next; when absent, the field stays unset rather
    // than empty.
    if (c.nextIs("MediaFileType")) stream.mediaFileType = c.constant("MediaFileType", "mp4");
    stream.files = readFiles(c.element("Files"));
    // Comes after Files and only in the invalid kind; in a valid stream the same element is left
    // over and end() refuses it.
    if (!stream.valid) c.constant("Reason", "Empty");
    c.end();
    // An invalid stream is exactly one without a valid file.
    if (stream.valid != anyValid(stream.files))
        refuse("stream " + stream.publicId + (stream.valid ? " has no valid file" : " has a valid file"));
    return stream;
}

// Follows the same valid and invalid scheme as readStream(), but most of the content sits one
// level down in the target, with separate cursors for the source, the events and each event.
RecordingManifest::EventStream readEventStream(const XMLElement& element) {
    RecordingManifest::EventStream stream;
    stream.valid = element.name() == "EventStream";
    Children c(element);
    stream.publicId = c.text("PublicID", isGuid, "a GUID");
    stream.type = c.constant("Type", "PowerPoint");
    Children targets(c.element("EventTargets"));
    Children target(targets.element("EventTarget"));
    // Ending the cursor right after the first target enforces exactly one: none fails in
    // element(), a second fails here.
    targets.end();
    stream.targetPublicId = target.text("PublicID", isGuid, "a GUID");
    Children source(target.element("EventSource"));
    stream.sourceFilePath = source.text("FilePath");
    stream.sourceLength = source.text("Length", isUnsignedDecimal, "an unsigned decimal");
    source.end();
    stream.eventFiles = readFiles(target.element("EventFiles"));
    Children events(target.element("Events"));
    // An empty Events list is accepted, and the events keep their document order.
    while (events.nextIs("Event")) {
        Children event(events.element("Event"));
        RecordingManifest::Event parsed;
        parsed.timeStamp = event.text("TimeStamp", isUtcMillisecondsTime, "a UTC time with milliseconds");
        const XMLElement data = event.element("Data");
        // A missing attribute is treated as "" and so refused together with wrong types.
        if (data.attribute("xsi:type").value_or("") != "PowerPointEventData")
            refuse("<Data> must carry xsi:type=\"PowerPointEventData\"");
        Children slide(data);
        parsed.slideNumber = slide.text("SlideNum", isSlideNumber, "a slide number");
        slide.end();
        event.end();
        stream.events.push_back(parsed);
    }
    events.end();
    target.constant("EventContentOnClient", "false");
    target.end();
    if (!stream.valid) c.constant("Reason", "Empty");
    c.end();
    // Judged by the event files alone: one Missing and one valid file make an EventStream, while a
    // single Empty file requires an InvalidEventStream.
    if (stream.valid != anyValid(stream.eventFiles))
        refuse("event stream " + stream.publicId + (stream.valid ? " has no valid file" : " has a valid file"));
    return stream;
}

RecordingManifest read(const XMLElement& root) {
    RecordingManifest manifest;
    Children c(root);
    // These two elements come as a pair. With the first present, DeliveryID must follow, though it
    // may be empty; without it, a DeliveryID is refused because PublicID is expected next.
    if (c.nextIs("EnableUploadApi")) {
        manifest.enableUploadApi = c.constant("EnableUploadApi", "true") == "true";
        manifest.deliveryId = c.text("DeliveryID", isGuidOrEmpty, "a GUID");
    }
    manifest.publicId = c.text("PublicID", isGuid, "a GUID");
    manifest.sessionId = c.text("SessionID", isGuidOrEmpty, "a GUID");
    manifest.sessionLabel = c.text("SessionLabel");
    manifest.sessionGroupId = c.text("SessionGroupID", isGuidOrEmpty, "a GUID");
    manifest.description = c.text("Description");
    manifest.startTime = c.text("StartTime", isUtcMillisecondsTime, "a UTC time with milliseconds");
    manifest.endTime = c.text("EndTime", isUtcMillisecondsTime, "a UTC time with milliseconds");
    // The form check runs before std::stod, which on its own would read "1.5abc" as 1.5 and ignore
    // the rest.
    manifest.timeOffset = std::stod(c.text("TimeOffset", isDecimalNumber, "a decimal number"));
    // Required but not stored, since its only accepted value is fixed.
    c.constant("EnableMacRecorderEventFileTracking", "true");

    Children streams(c.element("Streams"));
    while (auto stream = streams.oneOf({"Stream", "InvalidStream"})) manifest.streams.push_back(readStream(*stream));
    streams.end();

    Children eventStreams(c.element("EventStreams"));
    while (auto stream = eventStreams.oneOf({"EventStream", "InvalidEventStream"}))
        manifest.eventStreams.push_back(readEventStream(*stream));
    eventStreams.end();

    Children segments(c.element("Segments"));
    // Starts far below real offsets so that the first segment passes the order test, even with a
    // negative start.
    double previousStart = -1e300;
    while (segments.nextIs("Segment")) {
        Children segment(segments.element("Segment"));
        RecordingManifest::Segment parsed;
        parsed.start = std::stod(segment.text("Start", isDecimalNumber, "a decimal number"));
        parsed.end = std::stod(segment.text("End", isDecimalNumber, "a decimal number"));
        segment.constant("StreamPublicID", "00000000-0000-0000-0000-000000000000");
        segment.end();
        // Equal starts are allowed: 0, 5, 5 passes, while 0, 5, 3 is refused at the third segment.
        if (parsed.start < previousStart) refuse("segments are not ordered by Start");
        previousStart = parsed.start;
        manifest.segments.push_back(parsed);
    }
    segments.end();

    std::string reason;
    const std::set<std::string> clientKeys = {
        "Type", "MachineID", "IPAddress", "ClientBuildVersion", "ClientAppsVersion", "OSVersion", "ClientName"};
    auto clientInfo = leafRecord(c.element("ClientInfo"), clientKeys, &reason);
    if (!clientInfo) refuse(reason);
    // Comes before at("Type"), which throws std::out_of_range for an absent key, and parse()
    // catches only ManifestFault.
    if (clientInfo->size() != clientKeys.size()) refuse("<ClientInfo> must hold all seven entries");
    if (clientInfo->at("Type") != "Mac") refuse("<ClientInfo><Type> must be \"Mac\"");
    manifest.clientInfo = std::move(*clientInfo);
    c.end();
    return manifest;
}

}  // namespace

std::optional<RecordingManifest> RecordingManifest::parse(const std::string& bytes, std::string* reason) {
    try {
        // A prefix test: the text must begin with the declaration at byte 0, so a byte order mark
        // or a blank line before it is refused.
        if (bytes.rfind("<?xml ", 0) != 0) refuse("the manifest has no XML declaration");
        auto document = XMLDocument::parse(bytes, nullptr, kMaxManifestBytes);
        if (!document) refuse("the manifest is not well-formed XML");
        const XMLElement root = document->rootElement();
        // The root must have the plain name and no namespace, so a default xmlns on it is refused
        // as well.
        if (root.name() != "RecordingInfo" || root.namespaceURI()) refuse("the root element is not <RecordingInfo>");
        // Namespace declarations are not attributes in the tree; look at the start tag itself.
        const std::size_t open = bytes.find("<RecordingInfo");
        // Limits the search to the start tag, so the same declaration further down does not count.
        // Both positions are tested before substr(), which throws when its start lies past the
        // end.
        const std::size_t close = bytes.find('>', open);
        if (open == std::string::npos || close == std::string::npos ||
            bytes.substr(open, close - open).find(kXsiDeclaration) == std::string::npos)
            refuse("<RecordingInfo> does not declare the xsi namespace");
        return read(root);
    } catch (const ManifestFault& fault) {
        // The reason is optional: loadState() passes nullptr because it only drops the recording.
        // On success the caller's string is left untouched.
        if (reason) *reason = fault.reason;
        return std::nullopt;
    }
}

}  // namespace devserver::soap
