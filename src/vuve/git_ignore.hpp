#pragma once
// What git's ignore files leave out of a copy into its index (`git add`, `git commit -a`,
// `git stash -u`), below one project root, so that the gate can tell whether such a copy takes in
// the project's secrets.
//
//   GitIgnore ignore(root);
//   ignore.excludes(root + "/.env", false);  // true when a .gitignore there lists `.env`
//
// Read as git reads them: .git/info/exclude, then the .gitignore of each directory from the root
// down, a later pattern overriding an earlier one and a deeper file a shallower; below an
// excluded directory nothing is taken. What lies outside the root and the user's global excludes
// are not read: what only they exclude counts as taken in.
#include <map>
#include <string>
#include <vector>

namespace kelo::vuve {

class GitIgnore {
 public:
  explicit GitIgnore(std::string root);  // physical
  // Whether a copy into the index leaves out `path` (physical, below the root).
  bool excludes(const std::string& path, bool directory);

 private:
  struct Pattern {
    std::vector<std::string> parts;  // by `/`; `**` stands for any number of components
    bool negated = false;
    bool directory_only = false;
    bool anchored = false;  // matched from its file's directory (else against the last component)
  };
  // The patterns of one ignore file (a regular file only), in order.
  static std::vector<Pattern> read_file(const std::string& path);
  // The patterns of the .gitignore in the directory `components` of the root names.
  const std::vector<Pattern>& patterns_in(const std::vector<std::string>& components, std::size_t depth);
  // The verdict of the patterns on one path, with its own ancestors left aside.
  bool decides_excluded(const std::vector<std::string>& components, bool directory);

  std::string root_;
  std::vector<Pattern> exclude_;                          // .git/info/exclude
  std::map<std::string, std::vector<Pattern>> files_;     // by directory, relative to the root
  std::map<std::string, bool> directories_;               // directories decided, relative to the root
};

}  // namespace kelo::vuve
