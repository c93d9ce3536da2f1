/*
 * Builds the report as one HTML page in a string, from a ReportView whose logs have already been
 * read. ReportHtml writes the head and the script and, between them, calls one function per part
 * of the page; they append to the same string, so the order of the calls is the order on the page.
 * ChartOfBlocks is the counting half of the chart: it picks the slot length and sums the blocks,
 * and LoginsChart draws the result as SVG. Text from the logs goes through Logs, and paths through
 * Escaped, before it is appended.
 */
#include "tools/kovra_config/report_html.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tools/kovra_config/cp437_text.h"

namespace kovra::config {

namespace {

// Lines not in the log format shown on the page (the text report has the
// first kShownForeignLines).
constexpr std::size_t kForeignLinesOnPage = 10;
// Workstations named beside an item's bar before the rest fold away.
constexpr std::size_t kStationsBesideBar = 12;

// The class names and colour variables have to match what the functions below write: LoginsChart,
// for one, makes both the class of a bar and the variable of a panel's title from the words
// activity and error. It is a raw string, so \2195 reaches the browser as a CSS escape, and a
// closing parenthesis directly before a double quote would end it.
constexpr const char* kStyle = R"(
:root { --ink: #1f2328; --muted: #59636e; --line: #d8dee4; --soft: #f6f8fa;
  --activity: #2f6fb5; --error: #c4382b; --stale: #9a6700; --stale-soft: #fff8c5; }
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body { margin: 0; color: var(--ink); background: #fff;
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", "Noto Sans", "DejaVu Sans", sans-serif; }
main { max-width: 72rem; margin: 0 auto; padding: 1.5rem 1.5rem 3rem; }
h1 { font-size: 1.6rem; margin: 0 0 .2rem; letter-spacing: -.01em; }
h2 { font-size: 1.15rem; margin: 0 0 .6rem; }
section { margin-top: 2rem; }
code, .mono { font-family: ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace; font-size: .88em; }
.dir { color: var(--muted); margin: 0 0 1rem; word-break: break-all; }
.muted, .note { color: var(--muted); }
.note { font-size: .88rem; margin: .2rem 0 .8rem; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .15rem 1rem; margin: 0; font-size: .92rem; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; }
.tiles { display: grid; grid-template-columns: repeat(auto-fit, minmax(9.5rem, 1fr)); gap: .6rem; margin-top: 1.2rem; }
.tile { display: block; padding: .6rem .8rem; border: 1px solid var(--line); border-radius: .5rem;
  background: var(--soft); color: inherit; text-decoration: none; }
.tile .n { display: block; font-size: 1.55rem; font-weight: 650; line-height: 1.1; font-variant-numeric: tabular-nums; }
.tile .l { font-size: .82rem; color: var(--muted); }
.tile.bad { border-color: #f1b4ad; background: #fff3f1; }
.tile.bad .n { color: var(--error); }
.tile.warn { border-color: #e6cf7a; background: var(--stale-soft); }
.tile.warn .n { color: var(--stale); }
.chart { width: 100%; height: auto; display: block; }
.chart text { font-size: 11px; fill: var(--muted); }
.chart .panel { font-size: 12px; font-weight: 600; }
.chart .grid { stroke: #eaeef2; stroke-width: 1; }
.chart .axis { stroke: #8c959f; stroke-width: 1; }
.bar.activity { fill: var(--activity); }
.bar.error { fill: var(--error); }
.chart .bar:hover { opacity: .75; }
.legend { display: flex; gap: 1.2rem; font-size: .85rem; color: var(--muted); margin-top: .2rem; }
.legend i { display: inline-block; width: .75rem; height: .75rem; border-radius: 2px; margin-right: .35rem; vertical-align: -.05rem; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: .92rem; }
th, td { text-align: left; padding: .38rem .6rem; border-bottom: 1px solid var(--line); vertical-align: baseline; }
thead th { border-bottom: 2px solid #afb8c1; white-space: nowrap; font-weight: 600; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
th button { font: inherit; color: inherit; background: none; border: 0; padding: 0; cursor: pointer; }
th button::after { content: "\2195"; color: #afb8c1; margin-left: .3rem; font-size: .85em; }
th[aria-sort="ascending"] button::after { content: "\25B2"; color: var(--ink); }
th[aria-sort="descending"] button::after { content: "\25BC"; color: var(--ink); }
th button:focus-visible { outline: 2px solid var(--activity); outline-offset: 2px; }
tbody tr:hover { background: var(--soft); }
tr.stale td { background: var(--stale-soft); }
.tag { display: inline-block; font-size: .75rem; line-height: 1.2; padding: .05rem .4rem; border-radius: 1rem;
  margin-left: .4rem; white-space: nowrap; vertical-align: .05rem; }
.tag.stale { background: #f5e3a0; color: #6b4a00; }
.tag.torn { background: #ffe1dc; color: #8c2417; }
.tag.done { background: #dafbe1; color: #116329; }
h3 { font-size: 1rem; margin: 1.1rem 0 .4rem; }
td.zero { color: #afb8c1; }
td.hot { color: var(--error); font-weight: 600; }
.messages { font-size: .84rem; color: var(--muted); }
.messages div { min-width: 12rem; }
td.mono { white-space: nowrap; }
table.items td.bar-cell { width: 28%; min-width: 6rem; }
.item-bar { width: 100%; height: .9rem; display: block; margin-top: .2rem; }
.item-bar .track { fill: #f1f3f5; }
.where summary { cursor: pointer; color: var(--activity); }
ol.foreign { padding-left: 0; list-style: none; margin: 0; }
ol.foreign li { padding: .3rem 0; border-bottom: 1px solid var(--line); }
ol.foreign code.text { white-space: pre-wrap; word-break: break-all; }
.empty { color: var(--muted); font-style: italic; }
footer { margin-top: 2.5rem; font-size: .8rem; color: var(--muted); }
@media (max-width: 46rem) {
  main { padding: 1rem; }
  table.items td.bar-cell { width: 20%; }
}
@media print {
  body { font-size: 10.5pt; }
  main { max-width: none; padding: 0; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  a.tile { break-inside: avoid; }
  section { break-inside: avoid-page; }
  section.long { break-inside: auto; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; }
  th button::after { content: none; }
  th[aria-sort="ascending"] button::after { content: " \25B2"; }
  th[aria-sort="descending"] button::after { content: " \25BC"; }
  tbody tr:hover { background: none; }
  .where details > *:not(summary) { display: inline; }
  .where summary { display: none; }
  footer { display: none; }
}
)";

// Sorts a table by the cell values (data-v, else the text) of the clicked
// column: texts in the reader's collation, numbers by value; a number
// column sorts the largest first, a second click turns the order round.
constexpr const char* kScript = R"(
(function () {
  'use strict';
  var tables = document.querySelectorAll('table.sortable');
  Array.prototype.forEach.call(tables, function (table) {
    var heads = table.tHead.rows[0].cells;
    Array.prototype.forEach.call(heads, function (th, column) {
      var button = th.querySelector('button');
      if (!button) return;
      button.addEventListener('click', function () {
        var numeric = th.getAttribute('data-type') === 'number';
        var now = th.getAttribute('aria-sort');
        var ascending = now ? now === 'descending' : !numeric;
        Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });
        th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
        var body = table.tBodies[0];
        var rows = Array.prototype.slice.call(body.rows);
        var value = function (row) {
          var cell = row.cells[column];
          var v = cell.getAttribute('data-v');
          if (v === null) v = cell.textContent;
          return numeric ? Number(v) : v;
        };
        var collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
        rows.sort(function (a, b) {
          var x = value(a), y = value(b);
          var d = numeric ? x - y : collator.compare(x, y);
          return ascending ? d : -d;
        });
        rows.forEach(function (row) { body.appendChild(row); });
      });
    });
  });
})();
)";

// Replaces the characters that mean something in HTML text and in quoted attribute values. The
// bytes of longer UTF-8 characters are all 0x80 or above and pass unchanged. Apply it once to a
// text: a second pass would turn &lt; into &amp;lt; and show the escape to the reader.
std::string Escaped(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A text of the logs (code page 437) on the page.
std::string Logs(const std::string& bytes) { return Escaped(ShownCp437(bytes)); }

// Puts a comma wherever the digits still to come are a multiple of three: 22851587 has eight, so
// commas go in before index 2 (six left) and index 5 (three left), giving 22,851,587. The test of
// i keeps 950 from starting with one.
std::string Number(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// "1 line", "22,851,587 lines"
std::string Counted(std::int64_t n, const std::string& one, const std::string& many) {
  return Number(n) + " " + (n == 1 ? one : many);
}

// An axis value in at most four characters: 950, 9,500, 95k, 950k, 9.5M.
std::string Short(std::int64_t n) {
  // Digits are cut, not rounded: 9,550,000 becomes 9.5M, as n / 100000 % 10 is the first decimal
  // alone. LoginsChart passes 0, 1, 2 or 5 times a power of ten, or half of that, such as 25,000
  // or 2,500,000, and for those nothing is lost.
  if (n < 10000) return Number(n);
  if (n < 1000000) return std::to_string(n / 1000) + "k";
  return n % 1000000 ? std::to_string(n / 1000000) + "." + std::to_string(n / 100000 % 10) + "M"
                     : std::to_string(n / 1000000) + "M";
}

// One decimal is enough for the drawing's units. The decimal mark follows the C locale, and SVG
// needs a point there.
std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// "3 days", "5 h", "12 min": a span for a reader.
std::string Span(std::int64_t seconds) {
  // Clocks that disagree can give a negative span, which counts as 0. The larger units start at
  // two of their kind, and the rest is cut off: 7199 s is "119 min", 172799 s is "47 h" and 172800
  // s is "2 days".
  if (seconds < 0) seconds = 0;
  if (seconds >= 2 * 86400) return Plural(seconds / 86400, "day", "days");
  if (seconds >= 2 * 3600) return std::to_string(seconds / 3600) + " h";
  if (seconds >= 60) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

// Year leaves the switch for the return below, and there is no default, so that a compiler can
// warn when a new TimeStep is not handled.
std::string StepName(TimeStep step) {
  switch (step) {
    case TimeStep::Hour: return "hour";
    case TimeStep::Day: return "day";
    case TimeStep::Month: return "month";
    case TimeStep::Year: break;
  }
  return "year";
}

// A slot's name: on the axis (short), in the note (its start) and in its
// bar's tooltip.
enum class SlotText { Axis, Start, Whole };

// Cuts fixed positions out of the stamp's text. For 2024-03-05 14:00:00 by the hour, Axis gives
// "03-05 14:00", Start "2024-03-05 14:00" and Whole "2024-03-05 14:00–15:00", the end being the
// start of the next slot. For the longer steps the three forms are the same: the date, the month
// or the year.
std::string SlotName(LogStamp start, TimeStep step, SlotText form) {
  const std::string text = StampText(start);  // YYYY-MM-DD hh:mm:ss
  switch (step) {
    case TimeStep::Hour:
      if (form == SlotText::Axis) return text.substr(5, 11);
      if (form == SlotText::Start) return text.substr(0, 16);
      return text.substr(0, 16) + "\u2013" + StampText(StepsLater(start, 1, step)).substr(11, 5);
    case TimeStep::Day: return text.substr(0, 10);
    case TimeStep::Month: return text.substr(0, 7);
    case TimeStep::Year: break;
  }
  return text.substr(0, 4);
}

// The smallest of 1, 2, 5, 10, 20, 50... that is at least n.
std::int64_t NiceCeiling(std::int64_t n) {
  // Walks 1, 2, 5, 10, 20, 50 and so on and returns the first that is large enough: 130 passes
  // over 100 and gives 200. An n of 0 gives 1, so the result can be divided by.
  for (std::int64_t power = 1;; power *= 10)
    for (std::int64_t m : {1, 2, 5})
      if (m * power >= n) return m * power;
}

// alarm is the class that colours the tile, added when the count is not 0; null leaves it plain
// for whatever count. label goes in unescaped, so callers pass fixed words and numbers, not text
// from the logs.
void Tile(std::string& out, std::int64_t n, const std::string& label, const std::string& href, const char* alarm) {
  out += "<a class=\"tile";
  if (n && alarm) out += std::string(" ") + alarm;
  out += "\" href=\"#" + href + "\"><span class=\"n\">" + Number(n) + "</span><span class=\"l\">" + label +
         "</span></a>\n";
}

void Header(std::string& out, const ReportView& view, const std::vector<const StationRow*>& stale) {
  const LogSummary& summary = *view.summary;
  out += "<header>\n<h1>Kovra logs at a glance</h1>\n<p class=\"dir mono\">" + Escaped(Utf8Path(view.dir)) + "</p>\n";
  out += "<dl class=\"facts\">\n<dt>Period</dt><dd>";
  // With --since the period begins at the date asked for, even when the first block came later;
  // without it, at the oldest block read.
  const LogStamp from = summary.filter.since ? summary.filter.since : summary.oldest;
  if (!summary.newest)
    out += "no block in the logs";
  else
    out += Escaped(StampText(from)) + " to " + StampText(summary.newest) + " <span class=\"muted\">(" +
           Span(SecondsBetween(from, summary.newest)) + ")</span>";
  out += "</dd>\n<dt>Newest block</dt><dd>" + (summary.newest ? StampText(summary.newest) : std::string("none")) +
         "</dd>\n";
  out += "<dt>Options</dt><dd>stale after " + Plural(view.staleDays, "day", "days") + " (<code>--stale " +
         std::to_string(view.staleDays) + "</code>); ";
  out += summary.filter.since ? "blocks since " + StampText(summary.filter.since) + " (<code>--since</code>); "
                              : std::string("every block; ");
  out += summary.filter.oneStation ? "workstation " + Logs(summary.filter.station) + " only (<code>--station</code>)"
                                   : std::string("every workstation");
  out += "</dd>\n";
  const std::string names[2] = {view.activityName, view.errorName};
  for (std::size_t k = 0; k < 2; ++k) {
    const LogFileTotals& f = summary.files[k];
    out += "<dt>" + Escaped(Utf8Path(names[k])) + "</dt><dd>";
    out += f.present ? Counted(f.lines, "line", "lines") + ", " + Counted(f.blocks, "block", "blocks") + ", " +
                           Counted(f.events, "event", "events")
                     : std::string("missing");
    out += "</dd>\n";
  }
  out += "</dl>\n</header>\n<nav class=\"tiles\" aria-label=\"Totals\">\n";
  // The fourth argument is the id of a section or heading written further down; renaming one there
  // breaks the tile's link. Stations not seen lately have no section of their own, so their tile
  // leads to the station table, where their rows are marked.
  Tile(out, static_cast<std::int64_t>(view.rows.size()), "workstations", "stations", nullptr);
  Tile(out, static_cast<std::int64_t>(stale.size()), "not seen for " + Plural(view.staleDays, "day", "days"),
       "stations", "warn");
  Tile(out, static_cast<std::int64_t>(summary.items.size()), "items with errors", "items", "bad");
  Tile(out, static_cast<std::int64_t>(summary.temporaryLogs.size()), "temporary logs left", "left", "warn");
  Tile(out, static_cast<std::int64_t>(summary.locks.size()), "lock files left", "locks", "bad");
  Tile(out, summary.foreignCount, "lines not in the log format", "foreign", "warn");
  out += "</nav>\n";
}

// Two panels over one time axis: the activity log's blocks above, the
// error log's below, each scaled to its own largest slot.
void LoginsChart(std::string& out, const LogSummary& summary) {
  out += "<section id=\"logins\">\n<h2>Logins over time</h2>\n";
  const BlockChart chart = ChartOfBlocks(summary.overTime);
  // The drawing below divides the plot by the number of slots, so a chart without slots has to end
  // here.
  if (chart.slots.empty()) {
    out += "<p class=\"empty\">No block in the period.</p>\n</section>\n";
    return;
  }
  const auto count = static_cast<std::int64_t>(chart.slots.size());
  // The last slot is count - 1 steps after the first: three slots from 2024-03 end at 2024-05.
  out += "<p class=\"note\">Blocks per " + StepName(chart.step) + ", " + SlotName(chart.first, chart.step, SlotText::Start) +
         " to " + SlotName(StepsLater(chart.first, count - 1, chart.step), chart.step, SlotText::Start) +
         ". A login writes a block to the activity log, and one to the error log when something failed.</p>\n";
  // Units of the viewBox, not pixels: the style sheet stretches the drawing to the width of the
  // page. The bars have 960 - 50 - 10 = 900 units to share.
  constexpr double kWidth = 960, kLeft = 50, kRight = 10, kHeight = 300;
  constexpr double kPlot = kWidth - kLeft - kRight;
  struct Panel {
    std::size_t log;
    const char* name;
    const char* kind;
    double top, height;
  };
  // log is the index into a slot's two counts. The panels take 22 to 152 and 186 to 266 from the
  // top; the gap between them holds the second panel's title at 178, and the names of the time
  // axis go below, at 286. Changing one number means checking the others.
  const Panel panels[2] = {{0, "Activity blocks", "activity", 22, 130}, {1, "Error blocks", "error", 186, 80}};
  const double slot = kPlot / static_cast<double>(count);
  // A bar takes 72% of its slot, but no less than 1 unit and no more than 28: 30 slots of 30 units
  // get bars of 21.6, while 10 slots of 90 would get 64.8 and are held to 28.
  const double barWidth = std::min(std::max(slot * 0.72, 1.0), 28.0);
  out += "<svg class=\"chart\" viewBox=\"0 0 " + Fixed(kWidth) + " " + Fixed(kHeight) +
         "\" role=\"img\" aria-label=\"Blocks per " + StepName(chart.step) + ", activity and errors\">\n";
  for (const Panel& p : panels) {
    std::int64_t largest = 0;
    for (const auto& s : chart.slots) largest = std::max(largest, s[p.log]);
    // The scale ends at a round number, so a largest slot of 130 gives a top of 200 and its bar
    // fills 65% of the panel. The two panels have different tops, and their bar heights cannot be
    // compared with each other.
    const std::int64_t top = NiceCeiling(std::max<std::int64_t>(largest, 1));
    const double base = p.top + p.height;
    out += "<g class=\"panel-" + std::string(p.kind) + "\">\n";
    out += "<text class=\"panel\" x=\"" + Fixed(kLeft) + "\" y=\"" + Fixed(p.top - 8) + "\" style=\"fill:var(--" +
           p.kind + ")\">" + p.name + "</text>\n";
    for (int g = 0; g <= 2; ++g) {
      const double y = base - p.height * g / 2.0;
      out += "<line class=\"" + std::string(g ? "grid" : "axis") + "\" x1=\"" + Fixed(kLeft) + "\" x2=\"" +
             Fixed(kWidth - kRight) + "\" y1=\"" + Fixed(y) + "\" y2=\"" + Fixed(y) + "\"/>\n";
      // The middle line is drawn in any case, but an odd top, which can be 1 or 5, has no whole
      // half: 5 / 2 would label it 2 where it stands for 2.5.
      if (g == 1 && top % 2) continue;
      out += "<text x=\"" + Fixed(kLeft - 6) + "\" y=\"" + Fixed(y + 4) + "\" text-anchor=\"end\">" +
             Short(top * g / 2) + "</text>\n";
    }
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t n = chart.slots[static_cast<std::size_t>(i)][p.log];
      // An empty slot has to be skipped here, since the least height of the next step would draw a
      // bar for it.
      if (!n) continue;
      // At least 1 unit high, so that a slot with few blocks stays visible: 1 block under a top of
      // 5,000 would be 0.026 units in the activity panel.
      const double h = std::max(p.height * static_cast<double>(n) / static_cast<double>(top), 1.0);
      const double x = kLeft + slot * static_cast<double>(i) + (slot - barWidth) / 2;
      out += "<rect class=\"bar " + std::string(p.kind) + "\" x=\"" + Fixed(x) + "\" y=\"" + Fixed(base - h) +
             "\" width=\"" + Fixed(barWidth) + "\" height=\"" + Fixed(h) + "\"><title>" +
             SlotName(StepsLater(chart.first, i, chart.step), chart.step, SlotText::Whole) + ": " +
             Counted(n, std::string(p.kind) + " block", std::string(p.kind) + " blocks") + "</title></rect>\n";
    }
    out += "</g>\n";
  }
  // At most eight names on the axis, each under the middle of its slot.
  const std::int64_t every = (count + 7) / 8;
  // every is count / 8 rounded up, which keeps the names to eight: 30 slots give a step of 4 and
  // names at 0, 4, up to 28. With eight slots or fewer, each is named.
  for (std::int64_t i = 0; i < count; i += every) {
    double x = kLeft + slot * (static_cast<double>(i) + 0.5);
    // The text is centred on x, so the names at the ends are moved inwards, to between 84 and 916,
    // to keep them from running out of the drawing; they may then stand off the middle of their
    // slot.
    x = std::min(std::max(x, kLeft + 34), kWidth - kRight - 34);
    out += "<text x=\"" + Fixed(x) + "\" y=\"" + Fixed(kHeight - 14) + "\" text-anchor=\"middle\">" +
           SlotName(StepsLater(chart.first, i, chart.step), chart.step, SlotText::Axis) + "</text>\n";
  }
  out += "</svg>\n<div class=\"legend\"><span><i style=\"background:var(--activity)\"></i>activity log</span>"
         "<span><i style=\"background:var(--error)\"></i>error log</span></div>\n</section>\n";
}

// A zero is greyed whatever alarm says; hot is for a count above zero in a column where it means
// trouble.
std::string NumberCell(std::int64_t n, bool alarm) {
  return std::string("<td class=\"num") + (n == 0 ? " zero" : alarm ? " hot" : "") + "\">" + Number(n) + "</td>";
}

void StationTable(std::string& out, const ReportView& view) {
  const LogSummary& summary = *view.summary;
  out += "<section id=\"stations\" class=\"long\">\n<h2>Workstations</h2>\n";
  if (view.rows.empty()) {
    out += "<p class=\"empty\">No workstation in the period.</p>\n</section>\n";
    return;
  }
  out += "<p class=\"note\">Activity and errors: the events of the last login. Error messages: all of the period. "
         "Marked: not seen for " +
         Plural(view.staleDays, "day", "days") + " before the newest block. A click on a header sorts.</p>\n";
  // The class sortable is what kScript looks for, and it works on the headers that hold a button,
  // so Messages stays out of the sorting. Station is marked as sorted ascending from the start,
  // which relies on the rows coming in that order.
  out += "<div class=\"scroll\"><table class=\"sortable\" id=\"station-table\">\n<thead><tr>"
         "<th scope=\"col\" data-type=\"text\" aria-sort=\"ascending\"><button type=\"button\">Station</button></th>"
         "<th scope=\"col\" data-type=\"text\"><button type=\"button\">Last block</button></th>"
         "<th scope=\"col\" class=\"num\" data-type=\"number\"><button type=\"button\">Activity</button></th>"
         "<th scope=\"col\" class=\"num\" data-type=\"number\"><button type=\"button\">Errors</button></th>"
         "<th scope=\"col\" class=\"num\" data-type=\"number\"><button type=\"button\">Error messages</button></th>"
         "<th scope=\"col\">Messages</th></tr></thead>\n<tbody>\n";
  for (const StationRow& row : view.rows) {
    const std::string name = Logs(row.name);
    out += row.stale ? "<tr class=\"stale\">" : "<tr>";
    // The name is repeated in data-v because the cell may also hold the "not seen for" tag;
    // without it the script would sort by the cell's whole text, tag included.
    out += "<td data-v=\"" + name + "\"><span class=\"mono\">" + name + "</span>";
    if (row.stale)
      out += "<span class=\"tag stale\">not seen for " +
             Plural(DaysBetween(row.s->lastSeen, summary.newest), "day", "days") + "</span>";
    out += "</td><td class=\"mono\">" + StampText(row.s->lastSeen) + "</td>";
    out += NumberCell(row.activity, false) + NumberCell(row.errors, true) + NumberCell(row.s->errorEvents, true);
    out += "<td class=\"messages\">";
    for (const auto& [message, times] : row.s->errorMessages)
      out += "<div>" + Number(times) + " \u00d7 " + Logs(message) + "</div>";
    out += "</td></tr>\n";
  }
  out += "</tbody>\n</table></div>\n</section>\n";
}

void ItemBars(std::string& out, const LogSummary& summary) {
  out += "<section id=\"items\" class=\"long\">\n<h2>Items with errors</h2>\n";
  if (summary.items.empty()) {
    out += "<p class=\"empty\">No item failed in the period.</p>\n</section>\n";
    return;
  }
  // The pointers lead into summary.items, which does not change while the section is written, so
  // sorting moves small entries and copies no text.
  struct Item {
    const std::string* title;
    const ItemSummary* item;
    std::int64_t events = 0;
  };
  std::vector<Item> items;
  // Starts at 1, not 0, because the bar widths are divided by it.
  std::int64_t largest = 1;
  for (const auto& [title, item] : summary.items) {
    Item entry{&title, &item};
    // An item's error messages are summed over its workstations, so 3 on one and 2 on another give
    // a bar for 5.
    for (const auto& [station, times] : item.stations) entry.events += times;
    largest = std::max(largest, entry.events);
    items.push_back(entry);
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.events > b.events; });
  out += "<p class=\"note\">By the title in the error log's station lines (the item of the run's first error); "
         "each bar is the item's error messages, the workstations behind it beside it.</p>\n";
  out += "<div class=\"scroll\"><table class=\"items\">\n<thead><tr><th>Item</th><th>Error messages</th>"
         "<th class=\"num\"></th><th>Workstations</th></tr></thead>\n<tbody>\n";
  for (const Item& entry : items) {
    out += "<tr><td class=\"item-title\">" +
           (entry.title->empty() ? std::string("<span class=\"muted\">(no item)</span>") : Logs(*entry.title));
    out += "<div class=\"messages\">";
    for (const auto& [message, times] : entry.item->messages)
      out += "<div>" + Number(times) + " \u00d7 " + Logs(message) + "</div>";
    out += "</div></td>";
    // The bar is a percentage of the item with the most messages: 30 against 120 is 25.0. The
    // viewBox is 100 wide and stretched to the cell, so the number serves as the width directly,
    // with 0.5 as the least so that a bar can be seen.
    const double width = 100.0 * static_cast<double>(entry.events) / static_cast<double>(largest);
    out += "<td class=\"bar-cell\"><svg class=\"item-bar\" viewBox=\"0 0 100 10\" preserveAspectRatio=\"none\">"
           "<rect class=\"track\" width=\"100\" height=\"10\" rx=\"1\"/><rect class=\"bar error\" width=\"" +
           Fixed(std::max(width, 0.5)) + "\" height=\"10\" rx=\"1\"><title>" + Number(entry.events) +
           " error messages</title></rect></svg></td>";
    out += "<td class=\"num\">" + Number(entry.events) + "</td>";
    // The workstations where it failed most first.
    std::vector<std::pair<std::string, std::int64_t>> where(entry.item->stations.begin(), entry.item->stations.end());
    // Workstations with equal counts keep the order they had in the item, because the sort is
    // stable.
    std::stable_sort(where.begin(), where.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    out += "<td class=\"where\">" + Plural(static_cast<std::int64_t>(where.size()), "workstation", "workstations") +
           ": ";
    for (std::size_t i = 0; i < where.size(); ++i) {
      // Reached at the thirteenth workstation, when where.size() - i are still to be written: with
      // 15 the fold reads "and 3 more". The names from this one on fall inside the details
      // element, which stays open across the rounds of the loop.
      if (i == kStationsBesideBar) out += "<details><summary>and " + Number(static_cast<std::int64_t>(where.size() - i)) + " more</summary>";
      out += (i ? ", " : "") + std::string("<span class=\"mono\">") + Logs(where[i].first) + "</span> (" +
             Number(where[i].second) + ")";
    }
    // Has to agree with the test in the loop: index 12 is reached just when there are more than 12
    // workstations, so the closing tag is written when the opening one was.
    if (where.size() > kStationsBesideBar) out += "</details>";
    out += "</td></tr>\n";
  }
  out += "</tbody>\n</table></div>\n</section>\n";
}

void LeftBehind(std::string& out, const ReportView& view) {
  const LogSummary& summary = *view.summary;
  const std::string clock = summary.clock == AgeClock::Server
                                ? std::string("Ages by the server's clock")
                                : std::string("Ages by this machine's clock: no file can be made in the directory");
  out += "<section id=\"left\">\n<h2>Left behind</h2>\n<h3>Temporary logs</h3>\n";
  if (summary.temporaryLogs.empty()) {
    out += "<p class=\"empty\">No temporary log left in the server directory.</p>\n";
  } else {
    out += "<p class=\"note\">Runs whose blocks did not reach the shared logs (their flush met a held lock), "
           "station and time from their first line. " + clock + ". <code>kovra-config flush " +
           Escaped(Utf8Path(view.dir)) +
           "</code> appends those not written for an hour and removes those already appended.</p>\n";
    out += "<div class=\"scroll\"><table>\n<thead><tr><th>File</th><th>Station</th><th>Run</th><th>Log</th>"
           "<th class=\"num\">Events</th><th class=\"num\">Last written</th></tr></thead>\n<tbody>\n";
    for (const TemporaryLog& t : summary.temporaryLogs) {
      out += "<tr><td class=\"mono\">" + Escaped(Utf8Path(t.file)) + "</td>";
      // The cell spans Station, Run, Log and Events, and the age after the branch fills the last
      // column; a change in the number of columns has to be made in the heading, here and in the
      // other branch.
      if (!t.stationKnown) {
        out += "<td colspan=\"4\" class=\"muted\">" +
               (t.lines ? Plural(t.lines, "line", "lines") + " without a station line" : std::string("empty")) + "</td>";
      } else {
        out += "<td class=\"mono\">" + Logs(t.station) + "</td><td class=\"mono\">" + StampText(t.when) + "</td><td>";
        out += t.errors ? "errors" + (t.title.empty() ? std::string() : " of " + Logs(t.title)) : std::string("activity");
        if (t.alreadyAppended) out += "<span class=\"tag done\">already appended</span>";
        out += "</td>" + NumberCell(t.events, false);
      }
      out += "<td class=\"num\">" + AgeText(t.ageSeconds) + "</td></tr>\n";
    }
    out += "</tbody>\n</table></div>\n";
  }
  out += "<h3 id=\"locks\">Lock files</h3>\n";
  if (summary.locks.empty()) {
    out += "<p class=\"empty\">No lock file in the server directory.</p>\n";
  } else {
    out += "<p class=\"note\">A workstation holds a lock for the moment of its append; one left behind by a "
           "workstation that stopped while appending makes every later run wait for it and keep its blocks. " +
           clock + ".</p>\n<div class=\"scroll\"><table>\n<thead><tr><th>File</th><th class=\"num\">Age</th></tr>"
           "</thead>\n<tbody>\n";
    // Older than the agent's wait for a lock: left behind, not an append
    // under way.
    for (const LeftLock& lock : summary.locks)
      out += "<tr><td class=\"mono\">" + Escaped(Utf8Path(lock.file)) + "</td><td class=\"num" +
             (lock.ageSeconds >= 10 ? " hot" : "") + "\">" + AgeText(lock.ageSeconds) + "</td></tr>\n";
    out += "</tbody>\n</table></div>\n";
  }
  out += "</section>\n";
}

// Works from two numbers: foreignCount, the lines found, and foreign, the lines kept with their
// text. The page shows fewer than are kept, and the remainder is counted from what the page shows:
// 250 found and 10 listed gives "and 240 more".
void ForeignLines(std::string& out, const LogSummary& summary) {
  out += "<section id=\"foreign\">\n<h2>Lines not in the log format</h2>\n";
  if (!summary.foreignCount) {
    out += "<p class=\"empty\">Every line is in the log format.</p>\n</section>\n";
    return;
  }
  out += "<p class=\"note\">" + Plural(summary.foreignCount, "line", "lines") +
         ": a torn write, a line cut off at the end of a file, or a line the agent does not write.</p>\n"
         "<ol class=\"foreign\">\n";
  const std::size_t shown = std::min(summary.foreign.size(), kForeignLinesOnPage);
  for (std::size_t i = 0; i < shown; ++i) {
    const ForeignLine& line = summary.foreign[i];
    out += "<li><code>" + Escaped(Utf8Path(line.file)) + ":" + std::to_string(line.number) + "</code>";
    if (line.torn) out += "<span class=\"tag torn\">torn, no line end</span>";
    out += "<br><code class=\"text\">" + Logs(line.text) + "</code></li>\n";
  }
  out += "</ol>\n";
  if (summary.foreignCount > static_cast<std::int64_t>(shown))
    out += "<p class=\"note\">and " + Number(summary.foreignCount - static_cast<std::int64_t>(shown)) +
           " more (the text report lists the first " + std::to_string(kShownForeignLines) + ").</p>\n";
  out += "</section>\n";
}

}  // namespace

// Turns the sparse block counts into a row of slots without gaps, at the shortest step that fits
// the chart. It first settles the step from the first and last time, then makes the empty slots,
// then adds the counts in. Without blocks it returns no slots, which LoginsChart takes as nothing
// to draw.
BlockChart ChartOfBlocks(const BlocksOverTime& overTime) {
  BlockChart chart;
  chart.step = overTime.step;
  if (overTime.blocks.empty()) return chart;
  const LogStamp first = overTime.blocks.begin()->first, last = overTime.blocks.rbegin()->first;
  // Goes from the shortest step to the longest, and passes over those shorter than the step the
  // counts were gathered in, as a day's count cannot be split into hours again. The comparison
  // needs TimeStep declared in this order. If even years do not fit, Year stays, being the last
  // one tried.
  for (TimeStep step : {TimeStep::Hour, TimeStep::Day, TimeStep::Month, TimeStep::Year}) {
    if (step < overTime.step) continue;
    chart.step = step;
    // The number of slots is one more than the steps between the ends, so "less than" lets in
    // kChartSlots slots at most.
    if (StepsBetween(first, last, step) < kChartSlots) break;
  }
  // The first block may lie in the middle of a longer slot: by the month, a block of 2024-03-05
  // makes the chart start at 2024-03-01.
  chart.first = StepStart(first, chart.step);
  // Both ends get a slot, hence the + 1: March to May is two steps and three slots. resize sets
  // the counts to zero, so a time without blocks keeps its place on the axis instead of being
  // closed up.
  chart.slots.resize(static_cast<std::size_t>(StepsBetween(first, last, chart.step) + 1));
  for (const auto& [start, counts] : overTime.blocks) {
    auto& slot = chart.slots[static_cast<std::size_t>(StepsBetween(chart.first, start, chart.step))];
    // Added, not assigned: when the chart's step is longer than the gathered one, several entries
    // fall into the same slot, as the days of a month do.
    slot[0] += counts[0];
    slot[1] += counts[1];
  }
  return chart;
}

std::string ReportHtml(const ReportView& view) {
  std::vector<const StationRow*> stale;
  for (const StationRow& row : view.rows)
    if (row.stale) stale.push_back(&row);
  // The character set is declared before the title, which may hold letters outside ASCII. The
  // content policy lets the inline style and script work and refuses the rest, so an image, font
  // or script file added to the page would not load unless the policy is changed with it.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'\">\n<title>Kovra logs: " +
      Escaped(Utf8Path(view.dir)) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<main>\n";
  Header(out, view, stale);
  LoginsChart(out, *view.summary);
  StationTable(out, view);
  ItemBars(out, *view.summary);
  LeftBehind(out, view);
  ForeignLines(out, *view.summary);
  out += "<footer>Made by <code>kovra-config report --html</code> from the shared logs as they stood.</footer>\n"
         "</main>\n<script>";
  // The script comes after the tables because it looks for them as soon as it runs; in the head it
  // would find none, and the header buttons would do nothing.
  out += kScript;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace kovra::config
