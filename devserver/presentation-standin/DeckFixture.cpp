/*
 * Reads a JSON deck into a FakeDeck in one pass, copying slides, tables and cells in file order.
 * An unreadable, oversized or non-object file is refused; missing or mistyped fields inside the
 * object become absent or empty values instead.
 */
#include "devserver/presentation-standin/DeckFixture.h"

#include <filesystem>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace standin {

namespace {

constexpr qint64 kMaxDeckBytes = 16 * 1024 * 1024;

// Keeps an empty text apart from an absent one: "" gives an empty string, while a missing key,
// null or a number gives nullopt.
std::optional<std::string> optionalText(const QJsonObject& object, const char* key) {
    QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString()) return std::nullopt;
    return value.toString().toStdString();
}

}  // namespace

std::optional<brv::scripting::FakeDeck> loadDeckFixture(const std::string& path) {
    QFile file(QString::fromStdString(path));
    // The size is checked before readAll, so an oversized file is not loaded into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxDeckBytes) return std::nullopt;
    QByteArray bytes = file.readAll();
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    QJsonObject root = document.object();

    brv::scripting::FakeDeck deck;
    deck.name = optionalText(root, "name").value_or(std::filesystem::path(path).filename().string());
    // Taken from the bytes as read, since serialising the parsed document could change spacing and
    // key order.
    deck.bytes = bytes.toStdString();
    for (const QJsonValue& slideValue : root.value("slides").toArray()) {
        QJsonObject slide = slideValue.toObject();
        brv::scripting::FakeSlideContent content;
        content.title = optionalText(slide, "title");
        content.body = optionalText(slide, "body");
        content.notes = optionalText(slide, "notes");
        content.skipped = slide.value("skipped").toBool();
        // An item that is not a string becomes an empty text, so the number of items is kept.
        for (const QJsonValue& item : slide.value("textItems").toArray())
            content.textItems.push_back(item.toString().toStdString());
        for (const QJsonValue& tableValue : slide.value("tables").toArray()) {
            QJsonObject table = tableValue.toObject();
            brv::scripting::TableContent tableContent;
            tableContent.name = optionalText(table, "name");
            for (const QJsonValue& row : table.value("rows").toArray()) {
                std::vector<std::optional<std::string>> cells;
                // A null cell keeps its place: ["a", null] gives two cells, the second without a
                // value.
                for (const QJsonValue& cell : row.toArray())
                    cells.push_back(cell.isString() ? std::optional<std::string>(cell.toString().toStdString())
                                                    : std::nullopt);
                tableContent.rows.push_back(std::move(cells));
            }
            content.tables.push_back(std::move(tableContent));
        }
        deck.slides.push_back(std::move(content));
    }
    return deck;
}

}  // namespace standin
