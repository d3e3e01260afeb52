#pragma once

#include <QString>

// A settings file read and written the way the Windows profile functions do it,
// so that a file the operator edits by hand reads as it would on Windows:
// - section and key names compare without regard to case; the first section of
//   a name is the one used, and in it the first line of a key;
// - a line "key=value" is a key whatever its indentation; a line starting with
//   ";" is a comment, a line without "=" is left alone;
// - blanks (spaces, tabs) around the key and the value do not count, and one
//   pair of matching quotes ("..." or '...') around the value is dropped;
// - at most 2047 characters of a value arrive;
// - the text is Windows-1250.
//
// The file is opened for each read or write and released at once. A write keeps
// every other line of the file byte for byte, and replaces the file as a whole
// (temporary file beside it, then rename), so a failed write leaves the old
// file as it was. Where the folder cannot take a temporary file but the file
// itself is writable, and where a rename would not leave the same file (other
// hard links, an owner a new file cannot be given), the file is written in
// place; its owner, mode and links stay as they were.
class IniFile
{
public:
    explicit IniFile(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }

    // The value of the key, or `def` when the file, the section or the key is
    // missing (a key present with nothing after "=" reads as empty). A file that
    // cannot be read counts as missing; reading never creates the file.
    QString ReadString(const QString& section, const QString& key, const QString& def) const;

    // Sets the key's value: the key's line is rewritten in place; a missing key
    // goes after the last key of its section, a missing section at the end of
    // the file, a missing file is created. Throws Error("Unable to write to
    // <path>") when the file cannot be read back or written.
    //
    // The value is stored so that it reads back as written: line breaks, which
    // would end the line, become spaces, and a value that the reading rules
    // would change (blanks at either end, a pair of surrounding quotes) is
    // written inside quotes.
    void WriteString(const QString& section, const QString& key, const QString& value);

private:
    QString path_;
};
