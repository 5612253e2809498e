// The 24-hour chart of the page: servers and players from the usage
// samples (one a minute), drawn as inline SVG on the server, so it shows
// without JavaScript. Only numbers go into it.
#include <algorithm>
#include <cstdio>

#include "web/web.h"

// Builds the chart's markup as one string from a single snapshot. A first pass over the samples
// counts those in the window and finds the largest value of either series, because one axis top
// scales both lines; the axes, the lines and the texts below follow. inChart alone decides which
// samples count, so the number, the lines and the coverage text agree. The samples must be in time
// order, since gaps and the covered span are read off their sequence.
constexpr int CHART_WIDTH = 720;
constexpr int CHART_HEIGHT = 220;
constexpr int CHART_LEFT = 48;
constexpr int CHART_RIGHT = 12;
constexpr int CHART_TOP = 12;
constexpr int CHART_BOTTOM = 28;

// value points to the HISTORY_SAMPLE member to plot, so the search for the largest value and
// addLine handle each series with the same code.
struct CHART_SERIES {
    const char* id;
    const char* label;
    const char* color;
    uint32_t HISTORY_SAMPLE::*value;
};

static constexpr CHART_SERIES CHART_LINES[] = {
    {"chart-servers", "Servers", "#2a6fdb", &HISTORY_SAMPLE::servers},
    {"chart-players", "Players", "#d9622b", &HISTORY_SAMPLE::players},
};

// Samples further apart than this are not joined by a line: the gap is
// a time without samples (the service was stopped), not a trend.
constexpr uint64_t CHART_GAP_SECONDS = 180;

// A round number at or above the largest value, so the axis reads well;
// at least 10.
static uint32_t axisTop(uint32_t largest) {
    // The steps run 10, 20, 50, 100, 200 and so on: 130 is above 20 and 50, so top moves to 100
    // and 200 is returned. Starting at 10 also spares addLine a division by zero when nothing was
    // counted.
    uint32_t top = 10;
    while (top < largest) {
        if (top * 2 >= largest) return top * 2;
        if (top * 5 >= largest) return top * 5;
        top *= 10;
    }
    return top;
}

static void addText(std::string* out, int x, int y, const char* anchor, const std::string& text) {
    char tag[96];
    snprintf(tag, sizeof tag, "<text x=\"%d\" y=\"%d\" text-anchor=\"%s\">", x, y, anchor);
    *out += tag + text + "</text>";
}

static bool inChart(const WEB_SNAPSHOT& snapshot, const HISTORY_SAMPLE& sample) {
    // The window is added to the sample's time rather than taken from now, so the unsigned
    // comparison cannot wrap below zero. Leaving out samples later than now does the same for the
    // subtractions in coverageText.
    return sample.time + WEB_CHART_SECONDS >= snapshot.now && sample.time <= snapshot.now;
}

// The line through the samples, broken at gaps; a sample with no
// neighbour near it, which a line cannot show, is drawn as a point.
static void addLine(std::string* out, const WEB_SNAPSHOT& snapshot, const CHART_SERIES& series, uint32_t top) {
    const double plotWidth = CHART_WIDTH - CHART_LEFT - CHART_RIGHT;
    const double plotHeight = CHART_HEIGHT - CHART_TOP - CHART_BOTTOM;
    const uint64_t start = snapshot.now - WEB_CHART_SECONDS;
    std::string path, dots;
    char point[96];
    const HISTORY_SAMPLE* previous = nullptr;
    const std::vector<HISTORY_SAMPLE>& samples = snapshot.samples;
    for (size_t i = 0; i < samples.size(); i++) {
        if (!inChart(snapshot, samples[i])) continue;
        double x = CHART_LEFT + plotWidth * static_cast<double>(samples[i].time - start) / WEB_CHART_SECONDS;
        // SVG's y grows downwards, so the share is inverted: with a top of 200, a value of 50
        // lands at 12 + 180 * 0.75 = 147, and zero at 192.
        double y = CHART_TOP + plotHeight * (1.0 - static_cast<double>(samples[i].*series.value) / top);
        // For samples at 0, 60 and 400 s, the second joins the first, while the third comes 340 s
        // later, over the limit of 180, and starts anew with M. With nothing after it, that M
        // would draw nothing, hence the circle.
        bool joined = previous && samples[i].time - previous->time <= CHART_GAP_SECONDS;
        bool next = i + 1 < samples.size() && inChart(snapshot, samples[i + 1]) &&
                    samples[i + 1].time - samples[i].time <= CHART_GAP_SECONDS;
        snprintf(point, sizeof point, "%s%.1f %.1f", joined ? "L" : "M", x, y);
        path += point;
        if (!joined && !next) {
            snprintf(point, sizeof point, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>", x, y, series.color);
            dots += point;
        }
        previous = &samples[i];
    }
    *out += std::string("<g id=\"") + series.id + "\"><title>" + series.label + "</title><path fill=\"none\" stroke=\"" +
            series.color + "\" stroke-width=\"1.5\" d=\"" + path + "\"/>" + dots + "</g>\n";
}

static std::string spanText(uint64_t seconds) {
    if (seconds < 120) return std::to_string(seconds) + " s";
    // Parts are rounded down: 7199 s reads "119 min" and 7200 s reads "2 h 0 min".
    if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

// How much of the day the samples cover, under the chart.
static std::string coverageText(const WEB_SNAPSHOT& snapshot, size_t shown) {
    if (shown == 0) return "No history yet.";
    uint64_t first = 0, last = 0;
    for (const HISTORY_SAMPLE& sample : snapshot.samples) {
        if (!inChart(snapshot, sample)) continue;
        if (!first) first = sample.time;
        last = sample.time;
    }
    if (shown == 1) return "One sample so far, " + spanText(snapshot.now - last) + " ago.";
    // The span runs from the oldest sample in the window to now, not to the newest, and gaps in
    // between are not deducted.
    return std::to_string(shown) + " samples covering the last " + spanText(snapshot.now - first) + ".";
}

static void addAxes(std::string* out, uint32_t top) {
    const int bottom = CHART_HEIGHT - CHART_BOTTOM;
    const int right = CHART_WIDTH - CHART_RIGHT;
    char frame[256];
    snprintf(frame, sizeof frame,
             "<path class=\"axis\" d=\"M%d %dV%dH%d\"/><path class=\"grid\" d=\"M%d %dH%dM%d %dH%d\"/>\n", CHART_LEFT,
             CHART_TOP, bottom, right, CHART_LEFT, CHART_TOP, right, CHART_LEFT, (CHART_TOP + bottom) / 2, right);
    *out += frame;
    addText(out, CHART_LEFT - 6, CHART_TOP + 4, "end", std::to_string(top));
    char middle[16];
    snprintf(middle, sizeof middle, "%g", top / 2.0);
    addText(out, CHART_LEFT - 6, (CHART_TOP + bottom) / 2 + 4, "end", middle);
    addText(out, CHART_LEFT - 6, bottom + 4, "end", "0");
    const char* hours[] = {"-24 h", "-18 h", "-12 h", "-6 h", "now"};
    for (int i = 0; i < 5; i++) {
        // The marks fall at x 48, 213, 378, 543 and 708, with the outer labels anchored to grow
        // inwards. The label texts are fixed, so they hold only while WEB_CHART_SECONDS is 24
        // hours.
        int x = CHART_LEFT + (right - CHART_LEFT) * i / 4;
        addText(out, x, bottom + 18, i == 0 ? "start" : i == 4 ? "end" : "middle", hours[i]);
    }
}

std::string renderChart(const WEB_SNAPSHOT& snapshot) {
    uint32_t largest = 0;
    size_t shown = 0;
    for (const HISTORY_SAMPLE& sample : snapshot.samples) {
        if (!inChart(snapshot, sample)) continue;
        shown++;
        for (const CHART_SERIES& series : CHART_LINES) largest = std::max(largest, sample.*series.value);
    }
    uint32_t top = axisTop(largest);
    char head[200];
    snprintf(head, sizeof head,
             "<svg id=\"chart-svg\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"Servers and players over the last 24 "
             "hours\" data-samples=\"%zu\">\n",
             CHART_WIDTH, CHART_HEIGHT, shown);
    std::string out = head;
    addAxes(&out, top);
    for (const CHART_SERIES& series : CHART_LINES) addLine(&out, snapshot, series, top);
    // Without samples the axes are still drawn, up to 10, and this note must go in before the svg
    // is closed.
    if (shown == 0)
        addText(&out, CHART_WIDTH / 2, CHART_HEIGHT / 2, "middle", "No samples yet: one is taken every minute");
    out += "</svg>\n<p class=\"legend\">";
    for (const CHART_SERIES& series : CHART_LINES)
        out += std::string("<span style=\"color:") + series.color + "\">&#9632;</span> " + series.label + " ";
    out += "</p>\n<p id=\"chart-span\" class=\"legend\">" + coverageText(snapshot, shown) + "</p>\n";
    return out;
}
