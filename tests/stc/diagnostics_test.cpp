// What stc says of wrong programs, as a table of programs and all that
// stc writes on standard error for each: every error and warning at its
// file, line and column, the source line with a caret, the count at the
// end; and the pieces that say it: the source lines shown and the class a
// name was meant to be.
#include "stack/nearName.h"
#include "stc/scDiag.h"
#include "support/scratchDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads in binary so that the bytes are compared as stc wrote them, CR and byte-order marks
// included. A file that cannot be opened gives an empty string, which no row of the table expects,
// so a missing error file shows up as a mismatch.
std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// [text] with each "@" replaced by [dir].
std::string placed(const std::string &text, const std::string &dir) {
    std::string out;
    // Both arms have to be strings for the conditional to have one type, hence the one-character
    // string. With dir /t/wrong0, "-cp @/Main.som" becomes "-cp /t/wrong0/Main.som". Since each @
    // is replaced, neither the arguments nor the expected text of a row can hold a literal one;
    // the class files' text does not pass through here.
    for (char c : text) out += c == '@' ? dir : std::string(1, c);
    return out;
}

struct WrongProgram {
    const char *name;
    // File name and contents, written byte for byte in the order given.
    std::vector<std::pair<std::string, std::string>> files; // in the class directory @
    // Pasted unquoted into a shell command, so spaces separate arguments and shell characters
    // would take effect.
    std::string args;                                       // besides -o
    // Compared whole, not searched: one more or one fewer line from stc fails the row.
    std::string says;                                       // all of standard error
    // Also decides whether an image must exist afterwards: 0 demands out.im, anything else demands
    // its absence.
    int status;
    // For what a plain file write cannot make, such as pipes, directories and links. It runs after
    // the files are written and before stc starts; rows that leave it out get the null default.
    std::function<void(const std::string &dir)> setUp = nullptr;
};

// The errors a run stops after, each a method that assigns self.
std::string manyErrors(int n) {
    std::string s = "Many = (\n";
    for (int i = 0; i < n; i++) s += "m" + std::to_string(i) + " = ( self := 1 )\n";
    return s + ")\n";
}
std::string manyErrorsSaid(int n) {
    std::string s;
    for (int i = 0; i < n; i++) {
        std::string m = "m" + std::to_string(i);
        // The column is that of self: after the name come the five characters " = ( ", so for m0
        // (size 2) self starts at column 8, with 7 spaces before the caret; for m10 it is column
        // 9. The table makes a program of maxErrors + 5 such methods but expects this text for
        // maxErrors of them, so the last five must go unreported.
        s += "@/Many.som:" + std::to_string(i + 2) + ":" + std::to_string(m.size() + 6) +
             ": error: cannot assign to 'self'\n" + m + " = ( self := 1 )\n" + std::string(m.size() + 5, ' ') + "^\n";
    }
    return s;
}

// A sum of [n] ones, ten to a line: a chain of messages, no nesting.
std::string flatSum(int n) {
    std::string s = "Sum = (\n    run = ( ^1";
    for (int i = 0; i < n; i++) s += i % 10 ? " + 1" : "\n        + 1";
    return s + " )\n)\n";
}

TEST(StcDiagnostics, WrongPrograms) {
    // Columns start at 1 and count characters, a tab being one: in the tabbed row the closing
    // parenthesis is at column 19, and the caret line repeats the tab to stay under it. A run with
    // errors ends in a count line; one with warnings alone has none and still writes its image.
    // The byte-order mark is a literal of its own because a hex escape takes in every hex digit
    // after it, and the B of Bom is one.
    const WrongProgram cases[] = {
        {"every error of a file, each at its place, after a method in error and past a lexical error",
         {{"Bad.som", "Bad = (\n"
                      "    | a b a |\n"
                      "    run = ( self := 1. ^a )\n"
                      "    paren = ( ^(1 2) )\n"
                      "\ttabbed = ( ^b := )\n"
                      "    pattern ( ^2 )\n"
                      "    open = ( ^'never closed )\n"
                      ")\n"}},
         "-cp @",
         "@/Bad.som:2:11: error: a is already a field of Bad\n"
         "    | a b a |\n"
         "          ^\n"
         "@/Bad.som:3:13: error: cannot assign to 'self'\n"
         "    run = ( self := 1. ^a )\n"
         "            ^\n"
         "@/Bad.som:4:19: error: expected ')'\n"
         "    paren = ( ^(1 2) )\n"
         "                  ^\n"
         "@/Bad.som:5:19: error: expected an expression\n"
         "\ttabbed = ( ^b := )\n"
         "\t                 ^\n"
         "@/Bad.som:6:13: error: expected '=' after the method pattern\n"
         "    pattern ( ^2 )\n"
         "            ^\n"
         "@/Bad.som:7:15: error: unterminated string\n"
         "    open = ( ^'never closed )\n"
         "              ^\n"
         "stc: 6 errors: no image written\n",
         1},
        {"fields named again, at the name, with the class that has it first",
         {{"A.som", "A = ( | x | ---- | k | )\n"},
          {"B.som", "B = A ( | y x | ---- | name k j j | )\n"},
          {"V.som", "V = Vector ( | first | )\n"}},
         "-cp @",
         "@/B.som:1:13: error: x is already a field of A\n"
         "B = A ( | y x | ---- | name k j j | )\n"
         "            ^\n"
         "@/B.som:1:24: warning: name hides the field of that name every class has: the class-side methods of B read this one\n"
         "B = A ( | y x | ---- | name k j j | )\n"
         "                       ^\n"
         "@/B.som:1:29: error: k is already a class-side variable of A\n"
         "B = A ( | y x | ---- | name k j j | )\n"
         "                            ^\n"
         "@/B.som:1:33: error: j is already a class-side variable of B\n"
         "B = A ( | y x | ---- | name k j j | )\n"
         "                                ^\n"
         "@/V.som:1:16: error: first is already a field of Vector\n"
         "V = Vector ( | first | )\n"
         "               ^\n"
         "stc: 4 errors and 1 warning: no image written\n",
         1},
        {"warnings of a compile that goes through",
         {{"Main.som", "Main = (\n"
                       "    run = ( ^self twice: 3. 'never' println )\n"
                       "    twice: n = ( n := n * 2. ^n + Unknwn )\n"
                       ")\n"},
          {"Orphan.som", "Orphan = TestCase ( )\n"}},
         "-cp @ -main Main",
         "@/Main.som:2:29: warning: code after a return is never run\n"
         "    run = ( ^self twice: 3. 'never' println )\n"
         "                            ^\n"
         "@/Main.som:3:18: warning: assignment to the argument 'n': SOM allows it, other Smalltalks refuse it\n"
         "    twice: n = ( n := n * 2. ^n + Unknwn )\n"
         "                 ^\n"
         "@/Main.som:3:35: warning: unknown name Unknwn\n"
         "    twice: n = ( n := n * 2. ^n + Unknwn )\n"
         "                                  ^\n"
         "@/Orphan.som:1:10: warning: class Orphan is left out: unknown superclass TestCase\n"
         "Orphan = TestCase ( )\n"
         "         ^\n",
         0},
        {"-main naming a file that defines another class",
         {{"Mism.som", "Other = ( run = ( ) )\n"}},
         "-cp @ -main Mism",
         "stc: error: -main Mism: no class of that name is on the class path or in the kernel; @/Mism.som defines Other\n"
         "stc: 1 error: no image written\n",
         1},
        {"-main in the wrong case",
         {{"Main.som", "Main = ( run = ( ) )\n"}},
         "-cp @ -main main",
         "stc: error: -main main: no class of that name is on the class path or in the kernel; did you mean Main?\n"
         "stc: 1 error: no image written\n",
         1},
        {"-main naming the class file",
         {{"Main.som", "Main = ( run = ( ) )\n"}},
         "-cp @ -main @/Main.som",
         "stc: error: -main @/Main.som: no class of that name is on the class path or in the kernel; did you mean Main?\n"
         "stc: 1 error: no image written\n",
         1},
        {"-cp naming the class file",
         {{"Main.som", "Main = ( run = ( ) )\n"}},
         "-cp @/Main.som -main Main",
         "@/Main.som: error: a class file, not a directory: -cp takes the directories that hold class files (-cp @)\n"
         "stc: 1 error: no image written\n",
         1},
        {"-cp naming a directory that is not there",
         {{"Main.som", "Main = ( run = ( ) )\n"}},
         "-cp @/gone -main Main",
         "@/gone: error: cannot read the directory (No such file or directory)\n"
         "stc: 1 error: no image written\n",
         1},
        {"-cp naming a named pipe",
         {{"Main.som", "Main = ( run = ( ) )\n"}},
         "-cp @/P -main Main",
         "@/P: error: a named pipe, not a directory: -cp takes directories\n"
         "stc: 1 error: no image written\n",
         1,
         [](const std::string &d) { mkfifo((d + "/P").c_str(), 0644); }},
        {"a named pipe among the class files, which no one writes",
         {{"Main.som", "Main = ( run = ( 1 println ) )\n"}},
         "-cp @ -main Main",
         "@/F.som: warning: a named pipe, not a class file: skipped\n",
         0,
         [](const std::string &d) { mkfifo((d + "/F.som").c_str(), 0644); }},
        {"a directory and a link that leads nowhere among the class files",
         {{"Main.som", "Main = ( run = ( 1 println ) )\n"}},
         "-cp @ -main Main",
         "@/D.som: warning: a directory, not a class file: skipped\n"
         "@/L.som: error: a symbolic link to nowhere.som that leads to no file (No such file or directory)\n"
         "stc: 1 error and 1 warning: no image written\n",
         1,
         [](const std::string &d) {
             // The name ends in .som, so it stands among the class files; being a directory costs
             // a warning, while the link below is an error and is what stops the image.
             mkdir((d + "/D.som").c_str(), 0755);
             // The target is relative and is not created, so following the link fails; the message
             // is expected to show the target as written here, without the directory.
             symlink("nowhere.som", (d + "/L.som").c_str());
         }},
        {"errors of two files and of the command line: by file, then by place",
         {{"A.som", "A = (\n    b = ( ^B zork: )\n    a = ( self := 1 )\n)\n"},
          {"B.som", "B = ( | b b | )\n"}},
         "-cp @ -main Nosuch",
         "@/A.som:2:20: error: expected an expression\n"
         "    b = ( ^B zork: )\n"
         "                   ^\n"
         "@/A.som:3:11: error: cannot assign to 'self'\n"
         "    a = ( self := 1 )\n"
         "          ^\n"
         "@/B.som:1:11: error: b is already a field of B\n"
         "B = ( | b b | )\n"
         "          ^\n"
         "stc: error: -main Nosuch: no class of that name is on the class path or in the kernel\n"
         "stc: 4 errors: no image written\n",
         1},
        {"lines ended by CR alone, by CRLF and by LF in one file, each one line",
         {{"Mac.som", "Mac = (\r\n    run = ( self := 1 )\r    b = ( ^1 + )\n    c = ( ^2 )\r)\r"}},
         "-cp @",
         "@/Mac.som:2:13: error: cannot assign to 'self'\n"
         "    run = ( self := 1 )\n"
         "            ^\n"
         "@/Mac.som:3:16: error: expected an expression\n"
         "    b = ( ^1 + )\n"
         "               ^\n"
         "stc: 2 errors: no image written\n",
         1},
        {"a byte-order mark at the start is skipped, one further on is an error",
         {{"Bom.som", "\xEF\xBB\xBF" "Bom = ( run = ( self := 1 ) x = ( ^1 \xEF\xBB\xBF ) )\n"}},
         "-cp @",
         "@/Bom.som:1:17: error: cannot assign to 'self'\n"
         "Bom = ( run = ( self := 1 ) x = ( ^1 \xEF\xBB\xBF ) )\n"
         "                ^\n"
         "@/Bom.som:1:38: error: unexpected character '\xEF\xBB\xBF'\n"
         "Bom = ( run = ( self := 1 ) x = ( ^1 \xEF\xBB\xBF ) )\n"
         "                                     ^\n"
         "stc: 2 errors: no image written\n",
         1},
        {"a flat chain of a thousand messages, said as a chain",
         {{"Sum.som", flatSum(1000)}},
         "-cp @",
         "@/Sum.som:102:41: error: too long a chain of messages: split it into statements\n"
         "        + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 )\n"
         "                                        ^\n"
         "stc: 1 error: no image written\n",
         1},
        {"a run stops after as many errors as it reports",
         {{"Many.som", manyErrors(stc::maxErrors + 5)}},
         "-cp @",
         manyErrorsSaid(stc::maxErrors) + "stc: stopped after " + std::to_string(stc::maxErrors) +
             " errors: no image written\n",
         1},
    };
    // The built program is run as a separate process, so its exit status and standard error are
    // tested as a user would meet them.
    std::string stc = std::string(ENGINE_BINARY_DIR) + "/stc";
    // Numbers the rows' directories, so that one row's class files and image are not on the class
    // path of the next.
    int n = 0;
    for (const WrongProgram &k : cases) {
        SCOPED_TRACE(k.name);
        std::string dir = testScratchDir() + "/wrong" + std::to_string(n++);
        mkdir(dir.c_str(), 0755);
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before stc starts.
        for (auto &[name, text] : k.files) std::ofstream(dir + "/" + name) << text;
        // Calling an empty std::function throws, hence the test.
        if (k.setUp) k.setUp(dir);
        // The error file goes beside the directory, not in it: the shell creates it before stc
        // starts, and the class directory should hold just what the row put there.
        std::string out = dir + "/out.im", err = dir + ".err";
        // A compile that waits for ever is killed, and fails the row.
        int status = std::system(("timeout -s KILL 60 " + stc + " " + placed(k.args, dir) + " -o " + out + " 2>" + err).c_str());
        // An exit code can be read only after a normal exit, so a failure here ends the whole
        // test; the checks below are EXPECTs, and the remaining rows still run after one fails.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), k.status);
        EXPECT_EQ(fileText(err), placed(k.says, dir));
        struct stat st;
        // Checks both ways: a failed compile must leave no image behind, and a compile with status
        // 0 must have made one.
        EXPECT_EQ(stat(out.c_str(), &st) == 0, k.status == 0);
    }
}

// The source line under the message: tabs kept so that the caret lines up,
// characters counted as the columns count them, control characters shown
// as spaces, a long line cut around the column; no line when the place is
// past the text or on a blank line.
TEST(StcDiagnostics, SourceLines) {
    // The field shown is what follows the message line: the source line and its caret line, or
    // nothing when no line is to be shown.
    struct LineCase { std::string source; int line, col; std::string shown; };
    std::string wide = std::string(300, 'x');
    // Index 200 is column 201. The cut expected below starts at index 120 and is 160 long, which
    // leaves 80 characters before the Y; with the three dots in front, the caret needs 83 spaces.
    wide[200] = 'Y';
    const LineCase cases[] = {
        {"a\n  b := 1\n", 2, 3, "  b := 1\n  ^\n"},
        {"\t\tb\r\nc", 1, 3, "\t\tb\n\t\t^\n"},
        {"a\r  b := 1\rc", 2, 3, "  b := 1\n  ^\n"},
        {"a\r\n\rb\r", 3, 1, "b\n^\n"},
        {"\xEF\xBB\xBF" "ab := 1", 1, 4, "ab := 1\n   ^\n"},
        {"'\xC3\xA9\xC3\xA9' x", 1, 6, "'\xC3\xA9\xC3\xA9' x\n     ^\n"},
        {std::string("a\0b\x1b", 4) + "c", 1, 5, "a b c\n    ^\n"},
        {"ab", 1, 3, "ab\n  ^\n"},
        {wide, 1, 201, "..." + wide.substr(120, 160) + "...\n" + std::string(83, ' ') + "^\n"},
        {"a\n", 2, 1, ""},
        {"a\n   \n", 2, 2, ""},
        {"a", 5, 1, ""},
    };
    for (const LineCase &k : cases) {
        stc::Diags diags;
        // The text is entered under the same name the message carries, which ties the two
        // together; no s.som is written to disk.
        diags.sources["s.som"] = k.source;
        // No severity is given, and the expected head reads "error".
        stc::Diag d{"s.som", stc::Pos{k.line, k.col}, "m"};
        std::string head = "s.som:" + std::to_string(k.line) + ":" + std::to_string(k.col) + ": error: m\n";
        // Names the failing row by the start of its source, cut to 40 characters because one row
        // is 300 long.
        EXPECT_EQ(stc::rendered(diags, d), head + k.shown) << k.source.substr(0, 40);
    }
}

// The class a name typed was meant to be: the same name in another case,
// or the name of its class file, the exact spelling first; none for a
// name that is there, or that is only like one.
TEST(StcDiagnostics, NearNames) {
    const std::vector<std::string> names{"Hello", "HELLO2", "Main", "main2", "Other"};
    struct NearCase { const char *typed, *near; };
    // An empty answer means no suggestion. HELLO gives Hello and not HELLO2, since the whole name
    // must match but for case. A directory is dropped only from a class file's name:
    // my/dir/Hello.som gives Hello, my/Hello gives nothing. Hello itself gives nothing because it
    // is in the list, yet Hello.som does give it.
    const NearCase cases[] = {
        {"hello", "Hello"}, {"HELLO", "Hello"}, {"Hello.som", "Hello"}, {"my/dir/Hello.som", "Hello"},
        {"hello.som", "Hello"}, {"hello2", "HELLO2"}, {"Hello", ""}, {"Hell", ""}, {"Helo", ""},
        {".som", ""}, {"my/Hello", ""}, {"", ""}, {"Main2", "main2"},
    };
    for (const NearCase &k : cases) EXPECT_EQ(nearName(k.typed, names), k.near) << k.typed;
    // HELLO and Hello both differ from the typed name by case alone; the one expected is listed
    // first.
    EXPECT_EQ(nearName("hello", {"HELLO", "Hello", "hello2"}), "HELLO");
    // Here the list order must not decide: hello comes first, but Hello is the exact spelling once
    // .som is dropped.
    EXPECT_EQ(nearName("Hello.som", {"hello", "Hello"}), "Hello");
}

} // namespace
