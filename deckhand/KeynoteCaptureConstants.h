/*
 * Plain string constants with no logic and no includes. Being inline constexpr, they can be
 * included in many source files without clashing definitions.
 */
#pragma once

// The names shared by every writer of the extracted text file, and the
// capture service's error domain. Compiled into the application and into
// Deckhand alike.

namespace keynote {

// An error's domain crosses the bus as text (errorToWire), so both programs need this exact
// spelling.
inline constexpr const char* KeynoteCaptureServiceErrorDomain = "KeynoteCaptureServiceErrorDomain";

// The bundle identifier of the presentation program the service follows.
inline constexpr const char* keynoteBundleIdentifier = "com.apple.iWork.Keynote";

inline constexpr const char* keynoteVersionKey = "KeynoteVersion";
inline constexpr const char* filenameKey = "Filename";
// The list and its entry differ by one letter, "Slides" and "Slide"; a mix-up of the two constants
// still compiles.
inline constexpr const char* allSlidesKey = "Slides";
inline constexpr const char* slideKey = "Slide";
inline constexpr const char* bodyTextKey = "Body";
inline constexpr const char* bodyShowingKey = "BodyShowing";
inline constexpr const char* chartsCountKey = "ChartsCount";
inline constexpr const char* imagesCountKey = "ImagesCount";
inline constexpr const char* slideIsSkippedKey = "IsSkipped";
inline constexpr const char* presenterNotesKey = "Notes";
inline constexpr const char* slideNumberKey = "Number";
inline constexpr const char* tablesCountKey = "TablesCount";
inline constexpr const char* tablesKey = "Tables";
// Again a list and its entry: "TextItems" here, "TextItem" in textItemKey.
inline constexpr const char* textItemsKey = "TextItems";
inline constexpr const char* titleTextKey = "Title";
inline constexpr const char* titleShowingKey = "TitleShowing";
inline constexpr const char* textItemKey = "TextItem";
inline constexpr const char* textColorKey = "Color";
inline constexpr const char* fontNameKey = "FontName";
inline constexpr const char* fontSizeKey = "FontSize";
// The axis letter ends both the constant's name and its value.
inline constexpr const char* textPositionKeyX = "PositionX";
inline constexpr const char* textPositionKeyY = "PositionY";
inline constexpr const char* textKey = "Text";
inline constexpr const char* textWidthKey = "Width";
inline constexpr const char* tableKey = "Table";
inline constexpr const char* tableTitleKey = "TableTitle";
// The rows are "TableRows", but a single row is just "Row" and a cell "Cell".
inline constexpr const char* tableRowsKey = "TableRows";
inline constexpr const char* tableRowKey = "Row";
inline constexpr const char* tableCellKey = "Cell";

}  // namespace keynote
