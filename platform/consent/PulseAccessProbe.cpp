#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

#include "consent/ConsentProbes.h"

namespace brv::consent {

Access probeMicrophoneAccess(const std::string& server) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return Access::Granted;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Brivaro");
    Access access = Access::Granted;
    // Never start a sound server of our own just to ask.
    if (context &&
        pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_context_state_t state = pa_context_get_state(context);
        while (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
            if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
            state = pa_context_get_state(context);
        }
        // Refused credentials (a cookie that does not match, a client the
        // server's access rules keep out) are the sound server's "no".
        if (state != PA_CONTEXT_READY && pa_context_errno(context) == PA_ERR_ACCESS) access = Access::Denied;
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return access;
}

}  // namespace brv::consent
