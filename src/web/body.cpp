// The bodies the HTTP side sends: each rendered once per snapshot by the
// first request that wants it, in plain form or gzip-compressed, and the
// health check, which depends on the time of asking and is never cached.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "web/web.h"

// Turns a snapshot into the texts, descriptors and tags the HTTP side answers with. webBody picks
// the renderer by kind and fills the plain text, then its gzip form, each under its own once-flag,
// so concurrent requests share one rendering; webBodyFile builds on the same plain text. Deltas
// also depend on the generation asked for, so they go through a one-slot cache behind a mutex. An
// empty gzip text or tag, or a descriptor of -1, means there is none to use.
typedef std::string (*WEB_RENDERER)(const WEB_SNAPSHOT&);

// The position is the WEB_BODY_KIND value, since webBody indexes with it; a new kind needs its
// renderer at the matching place.
static constexpr WEB_RENDERER WEB_RENDERERS[WEB_BODY_COUNT] = {renderPage, renderServersJson, renderStatusJson,
                                                               renderMetrics, renderFiguresJson};

// Level 1: these texts are repetitive, so the fast level already shrinks
// them several times over, and it keeps a full directory in a few ms.
std::string webGzip(const std::string& plain) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    // With deflateBound's worst-case room, one Z_FINISH call takes the whole input, so no output
    // loop is needed.
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Even an empty text gives a gzip stream with header and trailer, so an empty return can only
    // mean failure.
    return result == Z_STREAM_END ? out : "";
}

const std::string& webBody(const WEB_SNAPSHOT& snapshot, WEB_BODY_KIND kind, bool gzip) {
    WEB_BODY& body = *snapshot.bodies[kind].body;
    std::call_once(body.plainMade, [&] { body.plain = WEB_RENDERERS[kind](snapshot); });
    if (!gzip) return body.plain;
    std::call_once(body.gzipMade, [&] { body.gzip = webGzip(body.plain); });
    return body.gzip;
}

std::string webDeltaBody(const WEB_SNAPSHOT& snapshot, uint64_t since, bool gzip) {
    WEB_DELTA_CACHE& cache = snapshot.delta;
    std::lock_guard<std::mutex> hold(cache.lock);
    if (!cache.made || cache.since != since) {
        cache.plain = renderServersDelta(snapshot, since);
        // A short body gains nothing from gzip but its header.
        cache.gzip = cache.plain.size() > 256 ? webGzip(cache.plain) : "";
        cache.since = since;
        cache.made = true;
    }
    // The copy is made while the lock is still held; a reference could be overwritten by a request
    // with another since.
    return gzip ? cache.gzip : cache.plain;
}

WEB_BODY::~WEB_BODY() {
    if (file >= 0) close(file);
}

static int memoryFileOf(const std::string& text) {
    int fd = memfd_create("qrserve-web", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(wrote);
    }
    // The file offset now stands at the end, so a reader must pass its own offset or seek first.
    return fd;
}

int webBodyFile(const WEB_SNAPSHOT& snapshot, WEB_BODY_KIND kind) {
    const std::string& plain = webBody(snapshot, kind, false);
    WEB_BODY& body = *snapshot.bodies[kind].body;
    // A failure is kept as well: the flag is set even when file becomes -1, so later calls return
    // -1 without another try.
    std::call_once(body.fileMade, [&] { body.file = memoryFileOf(plain); });
    return body.file;
}

std::string webBodyTag(const WEB_SNAPSHOT& snapshot, WEB_BODY_KIND kind, bool gzip) {
    // The two encodings are two representations, so their tags differ.
    const char* form = gzip ? "z" : "";
    switch (kind) {
    // Generation 7 gives "d7" in plain form and "d7z" in gzip, the quotes included.
    case WEB_BODY_SERVERS: return "\"d" + std::to_string(snapshot.generation) + form + "\"";
    case WEB_BODY_STATUS: return "\"s" + std::to_string(snapshot.sequence) + form + "\"";
    case WEB_BODY_FIGURES: return "\"f" + std::to_string(snapshot.sequence) + form + "\"";
    default: return "";
    }
}

bool etagMatches(const char* header, const std::string& tag) {
    if (tag.empty()) return false;
    const char* at = header;
    for (;;) {
        while (*at == ' ' || *at == '\t' || *at == ',') at++;
        if (!*at) return false;
        if (*at == '*') return true;
        // Weak marks are ignored: for the tag "d7z", the header W/"d7", W/"d7z" fails on its first
        // entry and matches on its second.
        if (strncmp(at, "W/", 2) == 0) at += 2;
        const char* end = *at == '"' ? strchr(at + 1, '"') : nullptr;
        if (!end) return false;  // no quoted tag: nothing further can be read
        end++;
        if (static_cast<size_t>(end - at) == tag.size() && memcmp(at, tag.data(), tag.size()) == 0) return true;
        at = end;
    }
}

std::string webErrorText(int err) {
    char buffer[128];
    // This needs the GNU strerror_r, which returns the text and may leave buffer untouched.
    return strerror_r(err, buffer, sizeof buffer);
}

std::string fileFaultText(const WEB_SNAPSHOT& snapshot) {
    std::string text;
    for (int kind = 0; kind < FILE_KIND_COUNT; kind++) {
        const OPERATOR_FAULT& fault = snapshot.fileFaults[kind];
        if (!fault.failing) continue;
        if (!text.empty()) text += "; ";
        text += std::string("cannot ") + FILE_KIND_NAMES[kind].verb + " " + FILE_KIND_NAMES[kind].file + ": " +
                webErrorText(fault.err);
    }
    return text;
}

WEB_HEALTH checkWebHealth(const WEB_SNAPSHOT* snapshot, bool ticked, uint32_t lastTickMs, uint32_t nowMs) {
    // The order matters: the later tests read through the snapshot, and the age is worked out only
    // once there has been a tick.
    if (!snapshot) return {false, "starting: no snapshot yet\n"};
    if (!snapshot->listenersOpen) return {false, "listeners closed\n"};
    if (!ticked) return {false, "starting: no tick yet\n"};
    // Unsigned subtraction survives the wrap of the millisecond counter: a last tick at 4294967000
    // and a now of 704 give 1000.
    uint32_t age = nowMs - lastTickMs;
    if (age > WEB_TICK_STALE_MS) return {false, "main loop stuck: last tick " + std::to_string(age / 1000) + " s ago\n"};
    std::string faults = fileFaultText(*snapshot);
    if (!faults.empty()) return {false, faults + "\n"};
    return {true, "ok: " + std::to_string(snapshot->entries.size()) + " servers in list\n"};
}
