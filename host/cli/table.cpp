/*
 * Lays out rows of text cells as an aligned console table, measuring every column over header and
 * rows first and then building each line with one shared lambda.
 */
#include "table.h"

#include <algorithm>

namespace vdsraid {

void Table::AddRow(bool focus, std::vector<std::string> cells) {
    // Missing cells become empty and surplus ones are dropped, because Render indexes every row by
    // column without a check.
    cells.resize(columns_.size());
    rows_.push_back({focus, std::move(cells)});
}

std::string Table::Render() const {
    std::vector<size_t> width(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c) {
        width[c] = columns_[c].header.size();
        for (const auto& r : rows_) width[c] = std::max(width[c], r.cells[c].size());
    }
    auto line = [&](const char* mark, auto cellOf, auto alignOf) {
        std::string s = mark;
        for (size_t c = 0; c < columns_.size(); ++c) {
            if (c) s += "  ";
            const std::string cell = cellOf(c);
            // The width is the column's maximum, so the subtraction cannot wrap; "Size" over
            // "146.00 GB" gets 9 - 4 = 5 blanks.
            const std::string pad(width[c] - cell.size(), ' ');
            s += alignOf(c) == Align::Right ? pad + cell : cell + pad;
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s + "\n";
    };
    std::string out;
    out += line("  ", [&](size_t c) { return columns_[c].header; }, [&](size_t c) { return columns_[c].align; });
    out += line("  ", [&](size_t c) { return std::string(width[c], '-'); }, [](size_t) { return Align::Left; });
    for (const auto& r : rows_)
        out += line(r.focus ? "* " : "  ", [&](size_t c) { return r.cells[c]; },
                    [&](size_t c) { return columns_[c].align; });
    return out;
}

}  // namespace vdsraid
