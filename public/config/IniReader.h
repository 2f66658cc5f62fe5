/*
 * CIniReader: the configuration file held in memory, answered by section and key.
 *
 * Who calls it. The configuration loader creates one reader on its own stack for each
 * load, calls ReadConfig once with the path the application gave, then reads keys. One
 * thread at a time; no lock is taken. The reader writes no log lines and throws
 * nothing of its own: every failure shows as a false result or as the caller's default,
 * and the caller decides what to log. The one exception is the heap's: a lookup that
 * runs out of memory lets std::bad_alloc through, because neither the stored value
 * nor the default can then be handed over, and a configuration that silently took a
 * default in place of what the file says would start the card wrongly.
 *
 * The file. Lines end at a line feed. A line whose first byte is '#' is a comment;
 * elsewhere a '#' ends the line's content. A line holding both a '[' and a ']' anywhere
 * (its comment included) is a section header, named by the bytes after the first '['
 * up to the first ']', untrimmed: "[ config ]" is not "config". Any other line with an
 * '=' in its content is a key line: the key is what stands before the first '=', the
 * value what follows it; both lose their leading and trailing spaces and tabs (only
 * those). An empty key drops the line; an empty value is stored. Then the first
 * carriage return of the value is removed unless it is the value's first byte, and the
 * first line feed likewise, so a CRLF file reads like an LF file, "abc \r" keeps its
 * blank and "insts=\r" stores one carriage return. Lines of no form are skipped.
 * Names, keys and values are byte strings compared exactly (case-sensitive).
 *
 * Cases the format leaves open, as this reader settles them:
 *  - A section header naming a section already read continues it: its keys are kept,
 *    and a key given again replaces the earlier value, as within one section.
 *  - Key lines before the first section header belong to the section named "" (the
 *    empty name), which a lookup can name like any other.
 *  - A header whose first ']' comes before its first '[' (as in "]x[" or "a]b[c]")
 *    names the section "": the text between them is empty.
 *
 * Numbers. ReadInt32 converts like atoi: leading white space (space, \t, \n, \v, \f,
 * \r) is skipped, an optional sign taken, then decimal digits up to the first other
 * byte; text with no leading number reads as 0, so a present but empty value reads 0,
 * not the default. Where atoi is undefined, this conversion saturates: a number above
 * 2147483647 reads as 2147483647, one below -2147483648 reads as -2147483648, however
 * many digits it has (leading zeros do not count against it). ReadUInt16 keeps the low
 * 16 bits of that 32-bit result: 70000 reads 4464, -1 reads 65535, and a saturated
 * value reads 65535 (too large) or 0 (too small).
 *
 * Robustness. Any byte may appear, NUL included; a line may be as long as memory
 * allows, and loading stays linear in the size of the file.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Vemo_Kel {

class CIniReader {
public:
    CIniReader();
    ~CIniReader();

    CIniReader(const CIniReader&) = delete;
    CIniReader& operator=(const CIniReader&) = delete;

    // Replaces what the reader holds with the content of the file at `filename`.
    // The reader is emptied first, whatever follows. True when the file was opened and
    // read to its end. False, with the reader left empty, when it cannot be opened, is a
    // directory, fails while being read, or does not fit in memory.
    bool ReadConfig(const std::string& filename) noexcept;

    // The stored value of `item` in `section`, also when it is empty; otherwise a copy
    // of `defaultValue` (an empty text for a null one). A null name finds nothing.
    // The three lookups throw std::bad_alloc when memory runs out, and nothing else.
    std::string ReadString(const char* section, const char* item, const char* defaultValue);

    // The stored value converted as the header comment says; `defaultValue` when the
    // key is not in the section or a name is null.
    int32_t ReadInt32(const char* section, const char* item, int32_t defaultValue);

    // The low 16 bits of the 32-bit conversion; `defaultValue` when not found.
    uint16_t ReadUInt16(const char* section, const char* item, uint16_t defaultValue);

private:
    // Space and horizontal tab: the only bytes trimming removes.
    static bool IsSpace(char c) noexcept;

    // Removes leading and trailing blanks in place.
    static void Trim(std::string& str) noexcept;

    // Classifies one line (without its line feed). For a section header: true, `section`
    // set to the header's name, `key` untouched (the caller passes it empty). For a key
    // line with a non-empty key: true, `key` and `value` set. Any other line: false and
    // nothing changed. May throw std::bad_alloc; ReadConfig catches it.
    static bool AnalyseLine(const std::string& line, std::string& section, std::string& key,
                            std::string& value);

    // True and the value copied into `refValue` when both the section and the key exist;
    // false when either is missing or a name is null. Throws std::bad_alloc when the
    // lookup or the copy runs out of memory.
    bool ReadCommon(const char* section, const char* item, std::string& refValue);

    // section name -> (key -> value)
    std::map<std::string, std::map<std::string, std::string>> m_configMap;
};

}  // namespace Vemo_Kel
