/*
 * Stands in for the kernel's video devices, so that a test can script a camera and then drive it
 * by hand. addNode() publishes a table, open() gives it a descriptor with a File of its own, and
 * ioctl() answers from both. Stream state builds up in order: S_FMT fixes the buffer size, REQBUFS
 * allocates, QUERYBUF hands out the offsets mmap() takes, QBUF lines buffers up, and STREAMON lets
 * push() deliver. DQBUF then joins the oldest picture with the oldest queued buffer. One mutex
 * covers nodes, descriptors and log, since test and provider may run on different threads.
 * FakeMonitor shares no state with FakeV4L2.
 */
#pragma once

// A driver that answers from tables: what a camera's driver said, written
// down, replayed through the provider's system-call interface. Its device
// descriptors are eventfds, so the provider's poll() waits on them for real:
// a picture handed in by the test makes the descriptor readable.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/v4l2/V4L2DeviceIO.h"
#include "capture/v4l2/V4L2DeviceMonitor.h"

namespace v4l2test {

// A frame's duration in seconds, not a rate: {1, 30} is 30 frames per second, {1001, 30000} about
// 29.97. The smaller fraction is the faster rate.
struct Interval {
    uint32_t numerator;
    uint32_t denominator;
};

struct DiscreteSize {
    uint32_t width;
    uint32_t height;
    std::vector<Interval> intervals;
};

struct SizeSteps {
    uint32_t minWidth, maxWidth, stepWidth;
    uint32_t minHeight, maxHeight, stepHeight;
};

// The fastest rate has the shortest duration, so it goes out as stepwise.min and the slowest as
// stepwise.max: {1, 30} to {1, 5} spans 30 down to 5 frames per second.
struct IntervalSteps {
    Interval fastest;
    Interval slowest;
    Interval step;  // {1, 1}: continuous
};

// ENUM_FRAMEINTERVALS looks at intervalErrno first, then at intervalSteps, and last at the
// intervals listed with a size; whichever is set first hides the rest.
struct FakeFormat {
    uint32_t fourcc;
    std::vector<DiscreteSize> sizes;
    std::optional<SizeSteps> sizeSteps = std::nullopt;          // instead of discrete sizes
    std::optional<IntervalSteps> intervalSteps = std::nullopt;  // of every size of a stepwise format
    int intervalErrno = 0;                                      // ENUM_FRAMEINTERVALS fails with this
};

struct FakeCamera {
    std::string driver;
    std::string card;
    std::string busInfo;
    uint32_t deviceCaps;
    std::vector<FakeFormat> formats;
    Interval currentRate{1, 30};  // VIDIOC_G_PARM
};

constexpr uint32_t kCaptureCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
// Streams, but without V4L2_CAP_VIDEO_CAPTURE: the node beside a camera's picture node that
// carries no pictures.
constexpr uint32_t kMetadataCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;

// A UVC webcam as its driver answers: raw 4:2:2 at the small sizes, motion
// JPEG at the large ones, and an H.264 stream the engine does not take.
inline FakeCamera uvcWebcam() {
    // Order matters here: ENUM_FMT numbers the formats as listed, and S_FMT falls back to the
    // first one. The five sizes become four engine formats once H.264 is dropped, a count the
    // format tests rely on.
    return {"uvcvideo",
            "HD Webcam C525",
            "usb-0000:00:14.0-2",
            kCaptureCaps,
            {
                {V4L2_PIX_FMT_YUYV, {{640, 480, {{1, 30}, {1, 15}}}, {1280, 720, {{1, 10}}}}},
                {V4L2_PIX_FMT_H264, {{1920, 1080, {{1, 30}}}}},
                {V4L2_PIX_FMT_MJPEG, {{1280, 720, {{1, 30}}}, {1920, 1080, {{1, 30}}}}},
            }};
}

struct Picture {
    std::vector<uint8_t> bytes;
    // By default the timestamp is marked as copied, not as read from the monotonic clock; a test
    // about the driver's time has to set the flags as well as the timestamp.
    uint32_t flags = V4L2_BUF_FLAG_TIMESTAMP_COPY;
    timeval timestamp{};
};

class FakeV4L2 final : public brv::capture::v4l2::V4L2DeviceIO {
public:
    // Closes the descriptors still open; the buffers go with files_. It takes no lock, so other
    // threads must be done with the object by now.
    ~FakeV4L2() override {
        for (const auto& [fd, file] : files_) ::close(fd);
    }

    void addNode(const std::string& devnode, FakeCamera camera) {
        std::lock_guard lock(mutex_);
        nodes_[devnode] = std::move(camera);
    }

    // The device goes: open() fails, a streaming descriptor wakes and its
    // next dequeue fails with ENODEV.
    void vanish(const std::string& devnode) {
        std::lock_guard lock(mutex_);
        nodes_.erase(devnode);
        for (auto& [fd, file] : files_) {
            if (file.devnode != devnode) continue;
            // The File stays until the provider closes it. The extra count written here is never
            // read, because ioctl() fails before it reaches DQBUF, so the descriptor stays
            // readable and poll() keeps returning. Pictures still waiting are lost.
            file.vanished = true;
            wake(fd);
        }
    }

    // The next picture of the descriptor that streams from `devnode`.
    bool push(const std::string& devnode, Picture picture) {
        std::lock_guard lock(mutex_);
        for (auto& [fd, file] : files_) {
            // Only a descriptor after STREAMON takes pictures; should several stream from the
            // node, the lowest descriptor gets this one.
            if (file.devnode != devnode || !file.streaming) continue;
            file.pictures.push_back(std::move(picture));
            // One count per picture: the eventfd's value has to follow the length of pictures, or
            // poll() would sleep on a waiting picture or wake for none.
            wake(fd);
            return true;
        }
        // Nothing streams from the node, so the picture is dropped and the caller told.
        return false;
    }

    // Every request that changes the device, in order, as "S_FMT YUYV
    // 640x480", "S_PARM 1/30", "REQBUFS 4", "STREAMON", "STREAMOFF", "close".
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Waits until every descriptor is closed (a stream's thread closes its
    // own); a bound on a hang, not a delay.
    bool waitUntilAllClosed() {
        std::unique_lock lock(mutex_);
        // True at once when nothing is open. close() erases the descriptor before it records its
        // entry, so the wake-up finds the map already up to date.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return files_.empty(); });
    }
    int openDescriptors() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(files_.size());
    }
    // Mappings handed out less those given back; zero after a stream has ended means the calls
    // balanced.
    int mappedBuffers() {
        std::lock_guard lock(mutex_);
        return mapped_;
    }

    static std::string fourccName(uint32_t f) {
        // The first letter sits in the lowest byte, so V4L2_PIX_FMT_MJPEG reads "MJPG" in the log,
        // not "MJPEG".
        return {static_cast<char>(f & 0xff), static_cast<char>((f >> 8) & 0xff), static_cast<char>((f >> 16) & 0xff),
                static_cast<char>((f >> 24) & 0xff)};
    }

    int open(const std::string& path, int) override {
        std::lock_guard lock(mutex_);
        if (!nodes_.count(path)) return fail(ENOENT);
        // EFD_SEMAPHORE makes each read take one count instead of all of them, so three pushes
        // stay readable for three dequeues. EFD_NONBLOCK keeps the read in DQBUF from blocking
        // while mutex_ is held.
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
        files_[fd].devnode = path;
        return fd;
    }

    int close(int fd) override {
        std::lock_guard lock(mutex_);
        if (!files_.count(fd)) return fail(EBADF);
        // Destroys the descriptor's buffers too: pointers obtained from mmap() are dead from here
        // on, whether or not munmap() was called.
        files_.erase(fd);
        ::close(fd);
        record("close");
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard lock(mutex_);
        auto fit = files_.find(fd);
        if (fit == files_.end()) return fail(EBADF);
        File& file = fit->second;
        if (file.vanished) return fail(ENODEV);
        // Cannot throw: vanish() marks every open descriptor of the node it erases, and those have
        // returned ENODEV above. Keep that check first.
        const FakeCamera& cam = nodes_.at(file.devnode);
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = {};
            copy(cap->driver, sizeof cap->driver, cam.driver);
            copy(cap->card, sizeof cap->card, cam.card);
            copy(cap->bus_info, sizeof cap->bus_info, cam.busInfo);
            cap->device_caps = cam.deviceCaps;
            // As in the kernel, capabilities describes the whole device and device_caps this node.
            // A metadata node therefore shows V4L2_CAP_VIDEO_CAPTURE here too, and only
            // device_caps tells it apart.
            cap->capabilities = cam.deviceCaps | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            // EINVAL past the last index is how a V4L2 enumeration ends; the size and interval
            // requests below end the same way.
            if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= cam.formats.size()) return fail(EINVAL);
            d->pixelformat = cam.formats[d->index].fourcc;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* e = static_cast<v4l2_frmsizeenum*>(arg);
            const FakeFormat* f = format(cam, e->pixel_format);
            if (!f) return fail(EINVAL);
            if (f->sizeSteps) {
                // A range is one answer, at index 0.
                if (e->index > 0) return fail(EINVAL);
                const auto& s = *f->sizeSteps;
                e->type =
                    s.stepWidth == 1 && s.stepHeight == 1 ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
                e->stepwise = {s.minWidth, s.maxWidth, s.stepWidth, s.minHeight, s.maxHeight, s.stepHeight};
                return 0;
            }
            if (e->index >= f->sizes.size()) return fail(EINVAL);
            e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            e->discrete = {f->sizes[e->index].width, f->sizes[e->index].height};
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* e = static_cast<v4l2_frmivalenum*>(arg);
            const FakeFormat* f = format(cam, e->pixel_format);
            if (!f) return fail(EINVAL);
            // Comes before any index or size check, so that even the first request fails, like a
            // driver without this call.
            if (f->intervalErrno) return fail(f->intervalErrno);
            // Applies to whatever size is asked about; width and height are not compared with
            // sizeSteps.
            if (f->intervalSteps) {
                if (e->index > 0) return fail(EINVAL);
                const auto& s = *f->intervalSteps;
                const bool continuous = s.step.numerator == 1 && s.step.denominator == 1;
                e->type = continuous ? V4L2_FRMIVAL_TYPE_CONTINUOUS : V4L2_FRMIVAL_TYPE_STEPWISE;
                e->stepwise.min = {s.fastest.numerator, s.fastest.denominator};
                e->stepwise.max = {s.slowest.numerator, s.slowest.denominator};
                e->stepwise.step = {s.step.numerator, s.step.denominator};
                return 0;
            }
            for (const auto& size : f->sizes) {
                if (size.width != e->width || size.height != e->height) continue;
                if (e->index >= size.intervals.size()) return fail(EINVAL);
                e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                e->discrete = {size.intervals[e->index].numerator, size.intervals[e->index].denominator};
                return 0;
            }
            return fail(EINVAL);
        }
        case VIDIOC_G_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {cam.currentRate.numerator, cam.currentRate.denominator};
            return 0;
        }
        case VIDIOC_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            // Only logged: the requested interval is left in place as granted, and a later G_PARM
            // still reports currentRate.
            record("S_PARM " + std::to_string(p->parm.capture.timeperframe.numerator) + "/" +
                   std::to_string(p->parm.capture.timeperframe.denominator));
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            auto& pix = f->fmt.pix;
            // A driver adjusts an unknown format instead of refusing it. The swap comes before the
            // log entry, which so shows what was granted. The camera needs at least one format;
            // the size is taken as asked.
            if (!format(cam, pix.pixelformat)) pix.pixelformat = cam.formats.front().fourcc;
            record("S_FMT " + fourccName(pix.pixelformat) + " " + std::to_string(pix.width) + "x" +
                   std::to_string(pix.height));
            pix.bytesperline = bytesPerLine(pix.pixelformat, pix.width);
            const bool planar420 = pix.pixelformat == V4L2_PIX_FMT_NV12 || pix.pixelformat == V4L2_PIX_FMT_YUV420;
            // For 640x480, YUYV has 1280 bytes a line and 614400 in all; NV12 has 640 a line and
            // 460800 with its half-size chroma. Compressed formats have no line length and get two
            // bytes a pixel.
            pix.sizeimage = !pix.bytesperline ? pix.width * pix.height * 2  // room for a compressed picture
                            : planar420       ? pix.bytesperline * pix.height * 3 / 2
                                              : pix.bytesperline * pix.height;
            file.bufferSize = pix.sizeimage;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            record("REQBUFS " + std::to_string(r->count));
            // Frees the old buffers and with them the memory behind earlier mappings. A count of 0
            // just frees; any other count is granted in full, at the size the last S_FMT set.
            file.buffers.clear();
            for (uint32_t i = 0; i < r->count; ++i)
                file.buffers.push_back(std::make_unique<EdgeBuffer>(file.bufferSize));
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= file.buffers.size()) return fail(EINVAL);
            b->length = static_cast<uint32_t>(file.buffers[b->index]->size());
            // The offset is only a token that mmap() divides back into an index: buffer 2 gets
            // 0x2000000, and 0x2000000 / kOffsetStep is 2.
            b->m.offset = b->index * kOffsetStep;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= file.buffers.size()) return fail(EINVAL);
            file.queued.push_back(b->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // Checked before the read, so a picture that finds no queued buffer keeps its count,
            // and the descriptor stays readable until a buffer comes back.
            if (file.pictures.empty() || file.queued.empty()) return fail(EAGAIN);
            uint64_t one;
            if (::read(fd, &one, sizeof one) < 0) return fail(EAGAIN);
            Picture p = std::move(file.pictures.front());
            file.pictures.pop_front();
            const uint32_t index = file.queued.front();
            file.queued.pop_front();
            auto& storage = *file.buffers[index];
            // A picture larger than the buffer is cut, and bytesused tells the length really
            // copied.
            const size_t n = std::min(p.bytes.size(), storage.size());
            std::memcpy(storage.data(), p.bytes.data(), n);
            b->index = index;
            b->bytesused = static_cast<uint32_t>(n);
            b->length = static_cast<uint32_t>(storage.size());
            b->flags = p.flags;
            b->timestamp = p.timestamp;
            return 0;
        }
        case VIDIOC_STREAMON:
            file.streaming = true;
            record("STREAMON");
            return 0;
        case VIDIOC_STREAMOFF:
            file.streaming = false;
            record("STREAMOFF");
            return 0;
        // The kernel's answer to a request a driver does not know.
        default: return fail(ENOTTY);
        }
    }

    void* mmap(size_t length, int, int, int fd, int64_t offset) override {
        std::lock_guard lock(mutex_);
        auto fit = files_.find(fd);
        const auto index = static_cast<size_t>(offset / kOffsetStep);
        if (fit == files_.end() || index >= fit->second.buffers.size() || length > fit->second.buffers[index]->size()) {
            // mmap() reports failure as MAP_FAILED, not -1 as an int, so fail() does not fit here.
            errno = EINVAL;
            return MAP_FAILED;
        }
        ++mapped_;
        // Borrowed memory, owned by the File until REQBUFS or close. Unlike a kernel mapping, it
        // need not start on a page boundary.
        return fit->second.buffers[index]->data();
    }

    int munmap(void*, size_t) override {
        std::lock_guard lock(mutex_);
        // Only counts; the memory belongs to the EdgeBuffer, which unmaps it itself.
        --mapped_;
        return 0;
    }

    // Must not take mutex_: a thread waiting here would keep push() and vanish() from ever waking
    // it.
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
    long write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
    // The driver's clock stands where the test puts it.
    int64_t monotonicNowNs() override { return monotonicNs_.load(); }
    void setMonotonicNowNs(int64_t ns) { monotonicNs_ = ns; }

private:
    // Atomic, because the clock is set and read without mutex_.
    std::atomic<int64_t> monotonicNs_{0};
    static constexpr int64_t kOffsetStep = 0x1000000;

    // A driver's buffer ends where its mapping does: the page after it is
    // not readable, so reading past the end of a picture faults, as it can
    // with a real camera.
    class EdgeBuffer {
    public:
        explicit EdgeBuffer(size_t size) : size_(size) {
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            // Bytes, not a number of pages: the size rounded up to whole pages.
            const size_t pages = (size + page - 1) / page * page;
            length_ = pages + page;
            base_ = static_cast<uint8_t*>(
                ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (base_ == MAP_FAILED) std::abort();
            ::mprotect(base_ + pages, page, PROT_NONE);
            // Pushes the data against the unreadable page. With 4096-byte pages, 460800 bytes
            // round up to 462848, so the data starts 2048 bytes in and its last byte touches the
            // guard.
            data_ = base_ + (pages - size);
        }
        ~EdgeBuffer() { ::munmap(base_, length_); }
        // A copy would unmap the same memory a second time.
        EdgeBuffer(const EdgeBuffer&) = delete;
        EdgeBuffer& operator=(const EdgeBuffer&) = delete;
        uint8_t* data() const { return data_; }
        size_t size() const { return size_; }

    private:
        size_t size_;
        size_t length_ = 0;
        uint8_t* base_ = nullptr;
        uint8_t* data_ = nullptr;
    };

    // State of one open descriptor. Two opens of a node share its table but have separate buffers,
    // queues and streaming flags.
    struct File {
        std::string devnode;
        bool streaming = false;
        bool vanished = false;
        uint32_t bufferSize = 0;
        // Held by pointer since an EdgeBuffer can be neither copied nor moved; growing the vector
        // leaves the mapped addresses alone.
        std::vector<std::unique_ptr<EdgeBuffer>> buffers;
        std::deque<uint32_t> queued;
        std::deque<Picture> pictures;
    };

    static int fail(int e) {
        errno = e;
        return -1;
    }
    static void wake(int fd) {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    static void copy(uint8_t* to, size_t size, const std::string& from) {
        // Leaves the last byte for the terminator, which comes from the caller having zeroed the
        // struct: a 32-byte card field holds at most 31 characters.
        std::memcpy(to, from.data(), std::min(size - 1, from.size()));
    }
    static const FakeFormat* format(const FakeCamera& cam, uint32_t fourcc) {
        for (const auto& f : cam.formats) {
            if (f.fourcc == fourcc) return &f;
        }
        return nullptr;
    }
    // For the 4:2:0 formats this is the luma line alone; S_FMT adds the chroma. A raw format
    // missing from the switch counts as compressed, so a new one needs a case here.
    static uint32_t bytesPerLine(uint32_t fourcc, uint32_t width) {
        switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY: return width * 2;
        case V4L2_PIX_FMT_RGB24: return width * 3;
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_YUV420: return width;
        default: return 0;  // compressed
        }
    }
    // Call with mutex_ held; like the other helpers it does not lock, and the mutex is not
    // recursive. The notice serves waitUntilAllClosed().
    void record(std::string entry) {
        log_.push_back(std::move(entry));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, FakeCamera> nodes_;
    std::map<int, File> files_;
    std::vector<std::string> log_;
    int mapped_ = 0;
};

// udev's side: the nodes present and the add and remove notices, handed in
// by the test.
class FakeMonitor final : public brv::capture::v4l2::V4L2DeviceMonitor {
public:
    explicit FakeMonitor(std::vector<brv::capture::v4l2::V4L2Node> nodes) : nodes_(std::move(nodes)) {}

    void start(Handler handler) override { handler_ = std::move(handler); }
    std::vector<brv::capture::v4l2::V4L2Node> enumerate() override { return nodes_; }
    void stop() override { handler_ = nullptr; }

    // Runs the handler on the caller's thread, and does nothing before start() or after stop(). It
    // leaves nodes_ alone, so enumerate() keeps giving the list from the constructor.
    void report(Action action, const brv::capture::v4l2::V4L2Node& node) {
        if (handler_) handler_(action, node);
    }

private:
    std::vector<brv::capture::v4l2::V4L2Node> nodes_;
    Handler handler_;
};

// Vendor, model and interface are the same for every node made here, so two cameras differ only by
// what the caller passes.
inline brv::capture::v4l2::V4L2Node usbNode(const std::string& devnode, const std::string& serial,
                                            const std::string& path, int index = 0) {
    brv::capture::v4l2::V4L2Node node;
    node.devnode = devnode;
    node.index = index;
    node.properties = {{"ID_SERIAL", serial},         {"ID_PATH", path},
                       {"ID_VENDOR_ID", "046d"},      {"ID_MODEL_ID", "0825"},
                       {"ID_USB_DRIVER", "uvcvideo"}, {"ID_USB_INTERFACE_NUM", "00"}};
    return node;
}

}  // namespace v4l2test
