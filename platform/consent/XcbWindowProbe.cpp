#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "consent/ConsentProbes.h"

namespace brv::consent {

namespace {

// xcb answers each request with its own reply or error, so a window that
// goes while we look is just one without a name: nothing process-wide (no
// Xlib error handler) is touched, and any thread may probe.
struct Connection {
    explicit Connection(const std::string& displayName) {
        connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    }
    ~Connection() { xcb_disconnect(connection); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool usable() const { return connection && xcb_connection_has_error(connection) == 0; }

    xcb_window_t root() const {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int i = 0; i < screenNumber && screens.rem > 1; ++i) xcb_screen_next(&screens);
        return screens.data ? screens.data->root : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    }

    xcb_atom_t atom(const char* name) const {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    xcb_connection_t* connection = nullptr;
    int screenNumber = 0;
};

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

PropertyReply property(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    return PropertyReply(xcb_get_property_reply(connection, cookie, nullptr), &std::free);
}

// Enough for any window list a person has on screen, and no more than a
// megabyte from a server that answers wildly.
constexpr uint32_t kLongestList = 1U << 18;

}  // namespace

Access probeScreenAccess(const std::string& displayName) {
    return Connection(displayName).usable() ? Access::Granted : Access::Denied;
}

std::optional<WindowCount> countNamedTopLevelWindows(const std::string& displayName) {
    Connection x(displayName);
    if (!x.usable()) return std::nullopt;
    WindowCount count;
    const xcb_atom_t clientList = x.atom("_NET_CLIENT_LIST");
    if (clientList == XCB_ATOM_NONE) return count;
    PropertyReply list = property(
        x.connection, xcb_get_property(x.connection, 0, x.root(), clientList, XCB_ATOM_WINDOW, 0, kLongestList));
    if (!list || list->format != 32) return count;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    const int length = xcb_get_property_value_length(list.get()) / 4;
    const xcb_atom_t netName = x.atom("_NET_WM_NAME");
    // Every question first, then every answer: one round trip for the lot.
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
    for (int i = 0; i < length; ++i) {
        asked.emplace_back(
            xcb_get_property(x.connection, 0, windows[i], netName, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
            xcb_get_property(x.connection, 0, windows[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
    }
    for (const auto& [netCookie, nameCookie] : asked) {
        PropertyReply net = property(x.connection, netCookie);
        PropertyReply plain = property(x.connection, nameCookie);
        const bool named = (net && net->value_len > 0) || (plain && plain->value_len > 0);
        ++count.total;
        if (named) ++count.named;
    }
    return count;
}

}  // namespace brv::consent
