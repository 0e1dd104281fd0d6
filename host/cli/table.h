// Tables in the classic console style: two leading columns where '*' marks the object with focus, a
// header row, a dashed rule under each column, columns two blanks apart, text left-aligned and
// numbers right-aligned.
#pragma once

#include <string>
#include <vector>

namespace vdsraid {

class Table {
public:
    enum class Align { Left, Right };
    struct Column {
        std::string header;
        Align align = Align::Left;
    };

    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void AddRow(bool focus, std::vector<std::string> cells);
    // Every line ends with '\n'; no line carries trailing blanks.
    std::string Render() const;

private:
    struct Row {
        bool focus;
        std::vector<std::string> cells;
    };
    std::vector<Column> columns_;
    std::vector<Row> rows_;
};

}  // namespace vdsraid
