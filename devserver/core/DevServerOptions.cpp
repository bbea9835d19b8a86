/*
 * Turns the command line into a CommandLine, and supplies the help text and the default state
 * folder. parseCommandLine walks the arguments once from left to right and writes over the
 * defaults in DevServerOptions, so a repeated option keeps its last value, while fault rules add
 * up. Secret files are read and fault rules checked during that walk. The first bad argument ends
 * it, and the caller then gets a reason instead of a half-filled result.
 */
#include "devserver/core/DevServerOptions.h"

#include "base/ProcessEnvironment.h"
#include "devserver/core/Faults.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace devserver {

namespace {

// Writes *secret only on success. Both pointers must be valid, since neither is checked.
bool readSecretFile(const std::string& path, std::string* secret, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read " + path;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Checked after the line ends are stripped, so a file of nothing but newlines counts as empty,
    // while "abc\r\n" yields "abc". Spaces are kept as part of the secret.
    if (text.empty() || text.size() > 1024) {
        *error = path + " holds no usable secret";
        return false;
    }
    *secret = text;
    return true;
}

bool parseSize(const std::string& text, long long min, long long max, long long* out) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: the `end` test refuses "80x", and `ec` catches empty text
    // and values too large for long long. from_chars takes no leading space or plus sign. *out is
    // left alone on refusal.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
    *out = value;
    return true;
}

}  // namespace

std::string defaultStateDir() {
    // An empty or relative XDG_STATE_HOME is passed over, so the folder does not depend on the
    // directory the program was started in.
    if (auto xdg = brv::ProcessEnvironment::value("XDG_STATE_HOME"); xdg && xdg->starts_with('/'))
        return *xdg + "/brivaro-devserver";
    // With HOME unset this gives /tmp/.local/state/brivaro-devserver.
    return brv::ProcessEnvironment::value("HOME").value_or("/tmp") + "/.local/state/brivaro-devserver";
}

std::string helpText() {
    // The defaults in this text are written by hand and must follow DevServerOptions: 67108864,
    // for one, is its 64 * 1024 * 1024.
    return R"(Usage: devserver [options]

The Brivaro server peer for tests and the demo: HTTPS on 127.0.0.1 with a test
CA, an S3-compatible store (s3rver) behind pre-signed URLs, a JSON-lines log of
every request, and fault injection. At start it prints "key: value" lines
(address, ca, control-token, request-log, store, state-dir) and serves until
SIGINT or SIGTERM.

Options:
  --port N                   listen on port N (default 0: the system chooses)
  --state-dir DIR            certificates, request log, store data and kept state
                             (default $XDG_STATE_HOME/brivaro-devserver, or
                             ~/.local/state/brivaro-devserver)
  --fixture FILE             seed users, folders and sessions from FILE
                             (default: devserver/fixtures/default.json)
  --keep-state               load each group's records from the state folder at
                             start and save them at stop; keep the store's data
  --plain-http               serve plain HTTP instead of HTTPS (the store stays TLS)
  --store-endpoint URL       use the S3-compatible store at URL instead of
                             starting s3rver
  --store-bucket NAME        bucket for uploads (default brivaro-uploads)
  --store-access-key KEY     access key id (default: s3rver's own)
  --store-secret-key-file F  read the secret key from file F (default: s3rver's own)
  --direct-store             hand out the store's own URLs instead of the store
                             front's (no store lines in the log, no store faults)
  --no-store                 run without any store (pre-signed URLs lead nowhere)
  --node PATH                the node program that runs s3rver (default node)
  --fault RULE               add a fault rule; may repeat. RULE is
                             route=NAME[,nth=N|,every|,every=N],KIND with KIND one of
                             status=CODE[,body=TEXT] | delay=MS | drop | truncate | slow=MS
  --request-log PATH         write the request log to PATH
                             (default <state-dir>/requests.jsonl)
  --max-body-bytes N         refuse request bodies above N bytes (default 67108864)
  --list-routes              print every route (method, route name, path pattern)
                             and exit; no store is started
  --help                     print this text
  --version                  print the program's version
)";
}

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments, std::string* error) {
    CommandLine line;
    DevServerOptions& options = line.options;
    // Collects the reason locally because the helpers write through their pointer unchecked, while
    // the caller's `error` may be null.
    std::string why;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        // Takes the next argument as the value, whatever it looks like, and moves `i` past it so
        // that the loop does not read it as an option. `name` was bound before the move and still
        // names the option in the message.
        auto value = [&](std::string* out) {
            if (i + 1 >= arguments.size()) {
                why = name + " needs a value";
                return false;
            }
            *out = arguments[++i];
            return true;
        };
        std::string text;
        long long number = 0;
        bool ok = true;
        // The flags do not end the walk: a bad argument after --help still refuses the whole line.
        if (name == "--help" || name == "-h") {
            line.showHelp = true;
        } else if (name == "--version") {
            line.showVersion = true;
        } else if (name == "--list-routes") {
            line.listRoutes = true;
        } else if (name == "--port") {
            // The comma expression sets the message and yields false. It runs only when parseSize
            // refuses, as 70000 would be; with no value at all, && stops first and the "needs a
            // value" message stands.
            ok = value(&text) && (parseSize(text, 0, 65535, &number) || (why = "--port needs 0..65535", false));
            options.port = static_cast<int>(number);
        } else if (name == "--state-dir") {
            ok = value(&options.stateDir);
        } else if (name == "--fixture") {
            ok = value(&options.fixturePath);
        } else if (name == "--keep-state") {
            options.keepState = true;
        } else if (name == "--plain-http") {
            options.plainHttp = true;
        } else if (name == "--store-endpoint") {
            ok = value(&options.storeEndpoint);
            // The later of --store-endpoint and --no-store decides the mode. With --no-store last
            // the store is None, though storeEndpoint keeps its URL.
            options.store = DevServerOptions::Store::External;
        } else if (name == "--store-bucket") {
            ok = value(&options.storeBucket);
        } else if (name == "--store-access-key") {
            ok = value(&options.storeAccessKey);
        } else if (name == "--store-secret-key-file") {
            ok = value(&text) && readSecretFile(text, &options.storeSecretKey, &why);
        } else if (name == "--direct-store") {
            options.directStore = true;
        } else if (name == "--no-store") {
            options.store = DevServerOptions::Store::None;
        } else if (name == "--node") {
            ok = value(&options.nodePath);
        } else if (name == "--fault") {
            // The parsed rule is dropped: options.faults carries rule texts, and parsing here only
            // reports a malformed rule as a bad argument.
            ok = value(&text) && parseFaultRule(text, &why).has_value();
            if (ok) options.faults.push_back(text);
        } else if (name == "--request-log") {
            ok = value(&options.requestLogPath);
        } else if (name == "--max-body-bytes") {
            ok = value(&text) &&
                 (parseSize(text, 1024, 1LL << 40, &number) || (why = "--max-body-bytes needs 1024..2^40", false));
            options.maxBodyBytes = static_cast<size_t>(number);
        } else {
            ok = false;
            // Plain words without dashes end up here too, since there are no positional arguments.
            why = "unknown option " + name;
        }
        if (!ok) {
            if (error) *error = why;
            return std::nullopt;
        }
    }
    return line;
}

}  // namespace devserver
