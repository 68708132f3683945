/*
 * Draws folded stack lines, each a list of frames joined by semicolons and followed by a count, as
 * an SVG flame graph. The lines are first merged into a tree in which stacks with a common
 * beginning share nodes. The tree's depth then fixes the picture's height and the root's total its
 * horizontal scale, so drawing can start only once every line has been read. A recursive pass
 * emits one box per node, parents before their children.
 */
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "platform/profiling/pprof.hpp"

namespace nusk::profiling {

namespace {

// The total covers the node and everything below it. The map keeps siblings in name order, so the
// layout does not depend on the order of the input lines.
struct Node {
  uint64_t total = 0;
  std::map<std::string, std::unique_ptr<Node>> children;
};

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
          out += '?';
        else
          out += c;
    }
  }
  return out;
}

// Sizes are in SVG user units; a box narrower than kMinWidth is not drawn.
constexpr double kWidth = 1200, kPad = 10, kFrameHeight = 16, kTop = 40, kBottom = 20, kMinWidth = 0.1;
constexpr double kCharWidth = 0.59 * 12;

}  // namespace

std::string render_flamegraph(const std::vector<std::string>& folded) {
  Node root;
  size_t depth_max = 0;
  for (const auto& line : folded) {
    // Frame names may hold spaces, so the count is what follows the last one.
    auto sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    uint64_t count = std::strtoull(line.c_str() + sp + 1, nullptr, 10);
    if (count == 0) continue;
    root.total += count;
    Node* n = &root;
    size_t depth = 0, start = 0;
    std::string_view stack(line.data(), sp);
    // With <=, an empty stack or a trailing semicolon still yields a frame with an empty name.
    while (start <= stack.size()) {
      auto semi = stack.find(';', start);
      std::string frame(
          stack.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      auto& child = n->children[frame];
      if (!child) child = std::make_unique<Node>();
      child->total += count;
      n = child.get();
      ++depth;
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    depth_max = std::max(depth_max, depth);
  }
  // One row more than the deepest stack, for the root: depth 3 gives 40 + 20 + 16 * 4 = 124.
  const double height = kTop + kBottom + kFrameHeight * static_cast<double>(depth_max + 1);
  std::string out = fmt::format(
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<svg version=\"1.1\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "xmlns=\"http://www.w3.org/2000/svg\">\n"
      "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#f8f8f8\"/>\n"
      "<text x=\"{2}\" y=\"24\" font-size=\"17\" font-family=\"Verdana\" text-anchor=\"middle\">Flame "
      "Graph</text>\n",
      kWidth, height, kWidth / 2);
  // Returning here also keeps the scale below from dividing by zero.
  if (root.total == 0) {
    out +=
        "<text x=\"600\" y=\"60\" font-size=\"12\" font-family=\"Verdana\" text-anchor=\"middle\">"
        "no samples</text>\n</svg>\n";
    return out;
  }
  const double scale = (kWidth - 2 * kPad) / static_cast<double>(root.total);
  std::function<void(const std::string&, const Node&, double, size_t)> draw = [&](const std::string& name,
                                                                                  const Node& n, double x,
                                                                                  size_t depth) {
    double w = static_cast<double>(n.total) * scale;
    // Children are never wider than their parent, so the whole subtree can be dropped.
    if (w < kMinWidth) return;
    // SVG's y grows downward, so the root sits at the bottom: at height 124 its box starts at 88
    // and depth 3 at 40.
    double y = height - kBottom - kFrameHeight * static_cast<double>(depth + 1);
    // The colour comes from the name alone, so a function looks the same wherever it appears in
    // the graph.
    size_t h = std::hash<std::string>{}(name);
    int r = 205 + static_cast<int>(h % 50), g = static_cast<int>((h >> 8) % 230),
        b = static_cast<int>((h >> 16) % 55);
    std::string label = depth == 0 ? std::string("all") : name;
    double pct = 100.0 * static_cast<double>(n.total) / static_cast<double>(root.total);
    out += fmt::format("<g><title>{} ({} samples, {:.2f}%)</title>", xml_escape(label), n.total, pct);
    out += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"rgb({},{},{})\" "
        "rx=\"2\" ry=\"2\"/>",
        x, y, w, kFrameHeight - 1, r, g, b);
    size_t fit = static_cast<size_t>(w / kCharWidth);
    if (fit >= 3) {
      // A box 50 wide fits 7 characters, so a longer label keeps 5 and gets "..". Escaping comes
      // after the cut, which could otherwise split an entity.
      std::string text = label.size() <= fit ? label : label.substr(0, fit - 2) + "..";
      out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\" font-family=\"Verdana\">{}</text>",
                         x + 3, y + kFrameHeight - 4, xml_escape(text));
    }
    out += "</g>\n";
    // Children are packed from the left edge; samples that ended in this frame leave the gap at
    // the right.
    double cx = x;
    for (const auto& [cname, child] : n.children) {
      draw(cname, *child, cx, depth + 1);
      cx += static_cast<double>(child->total) * scale;
    }
  };
  draw("all", root, kPad, 0);
  out += "</svg>\n";
  return out;
}

}  // namespace nusk::profiling
