// Analyses the project's Android.bp with Soong's own cc module types, as a
// platform tree would, short of compiling: parses it, resolves every module's
// dependencies (mock libutils and liblog stand in for the platform's) and
// prepares the build actions of liblocalcache and liblocalcache_test for the
// device targets arm64 and arm. It then checks what Soong's test
// configuration leaves out (it accepts source paths that do not exist) and
// that liblocalcache compiles exactly the sources the CMake build compiles.
//
// Run it with .ci/checks/soong/check.sh, which passes the project's folder
// and the list of sources a CMake configuration of it wrote (flags, since
// Soong's packages empty the environment when they load).
package soongcheck

import (
	"flag"
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"testing"

	"android/soong/android"
	"android/soong/cc"
)

// Where the project sits in the mock platform tree.
const projectDir = "external/localcache"

// The platform's libraries the project uses, and the ones every cc_test links.
const mockModules = `
cc_library {
    name: "libutils",
    export_include_dirs: ["system/core/libutils/include"],
    vendor_available: true,
}

cc_library {
    name: "liblog",
    export_include_dirs: ["system/logging/liblog/include"],
    vendor_available: true,
}

cc_library_static {
    name: "libgtest",
    export_include_dirs: ["external/googletest/googletest/include"],
}

cc_library_static {
    name: "libgtest_main",
}
`

// The device variants the modules must build in.
var deviceVariants = map[string][]string{
	"liblocalcache":      {"android_arm64_armv8-a_shared", "android_arm_armv7-a-neon_shared"},
	"liblocalcache_test": {"android_arm64_armv8-a", "android_arm_armv7-a-neon"},
}

var compiledSource = regexp.MustCompile(`\.(c|cc|cpp|cxx|S)$`)

var (
	sourceDirFlag    = flag.String("source-dir", "", "the project's folder")
	cmakeSourcesFlag = flag.String("cmake-sources", "", "localcache_sources.txt of a CMake build folder")
	testSourcesFlag  = flag.String("write-test-sources", "", "file to write the sources of liblocalcache_test to, one a line")
)

func sourceDir(t *testing.T) string {
	if *sourceDirFlag == "" {
		t.Fatal("no -source-dir; run .ci/checks/soong/check.sh")
	}
	abs, err := filepath.Abs(*sourceDirFlag)
	if err != nil {
		t.Fatal(err)
	}
	return abs
}

// projectFiles returns the project's files by their path in the mock tree.
// Hidden folders, the build folders at the top (build*, as .gitignore has
// them) and any other build tree (a folder holding a CMakeCache.txt) are left
// out.
func projectFiles(t *testing.T, root string) map[string][]byte {
	files := map[string][]byte{}
	err := filepath.Walk(root, func(path string, info os.FileInfo, err error) error {
		if err != nil {
			return err
		}
		if info.IsDir() {
			if path != root && strings.HasPrefix(info.Name(), ".") {
				return filepath.SkipDir
			}
			if filepath.Dir(path) == root && strings.HasPrefix(info.Name(), "build") {
				return filepath.SkipDir
			}
			if _, err := os.Stat(filepath.Join(path, "CMakeCache.txt")); err == nil {
				return filepath.SkipDir
			}
			return nil
		}
		if !info.Mode().IsRegular() {
			return nil
		}
		bytes, err := ioutil.ReadFile(path)
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(root, path)
		files[filepath.Join(projectDir, rel)] = bytes
		return nil
	})
	if err != nil {
		t.Fatal(err)
	}
	return files
}

// analyse runs Soong on the given Android.bp (in place of the project's) and
// returns the prepared context and every error found.
func analyse(t *testing.T, files map[string][]byte, androidBp []byte) (*android.TestContext, []error) {
	fs := map[string][]byte{}
	for path, bytes := range files {
		fs[path] = bytes
	}
	bpPath := filepath.Join(projectDir, "Android.bp")
	fs[bpPath] = androidBp

	config := cc.TestConfig(t.TempDir(), android.Android, nil, mockModules, fs)
	ctx := cc.CreateTestContext()
	ctx.Register(config)
	if _, errs := ctx.ParseFileList(".", []string{"Android.bp", bpPath}); len(errs) > 0 {
		return ctx, errs
	}
	if _, errs := ctx.PrepareBuildActions(config); len(errs) > 0 {
		return ctx, errs
	}

	var errs []error
	for module, variants := range deviceVariants {
		have := ctx.ModuleVariantsForTests(module)
		for _, variant := range variants {
			if !android.InList(variant, have) {
				errs = append(errs, fmt.Errorf("module %q has no variant %q (variants: %v)", module, variant, have))
				continue
			}
			for _, source := range compiledSources(ctx, module, variant) {
				if _, ok := fs[source]; !ok {
					errs = append(errs, fmt.Errorf("module %q (%s): source file %q does not exist", module, variant, source))
				}
			}
			for _, dir := range includeDirs(ctx, module, variant) {
				if !dirExists(fs, dir) {
					errs = append(errs, fmt.Errorf("module %q (%s): include directory %q does not exist", module, variant, dir))
				}
			}
		}
	}
	return ctx, errs
}

// compiledSources returns the sources the module's compile steps read.
func compiledSources(ctx *android.TestContext, module, variant string) []string {
	var sources []string
	m := ctx.ModuleForTests(module, variant).Module().(*cc.Module)
	for _, params := range m.BuildParamsForTests() {
		if params.Rule.String() != "android/soong/cc.cc" {
			continue
		}
		inputs := append(android.Paths{params.Input}, params.Inputs...)
		for _, input := range inputs {
			if input != nil && compiledSource.MatchString(input.String()) {
				sources = append(sources, input.String())
			}
		}
	}
	sort.Strings(sources)
	return sources
}

// includeDirs returns the project's folders on the module's include path.
func includeDirs(ctx *android.TestContext, module, variant string) []string {
	var dirs []string
	seen := map[string]bool{}
	m := ctx.ModuleForTests(module, variant).Module().(*cc.Module)
	for _, params := range m.BuildParamsForTests() {
		if params.Rule.String() != "android/soong/cc.cc" {
			continue
		}
		for _, flag := range strings.Fields(params.Args["cFlags"]) {
			dir := strings.TrimPrefix(flag, "-I")
			if dir != flag && strings.HasPrefix(dir, projectDir+"/") && !seen[dir] {
				seen[dir] = true
				dirs = append(dirs, dir)
			}
		}
	}
	return dirs
}

func dirExists(fs map[string][]byte, dir string) bool {
	for path := range fs {
		if strings.HasPrefix(path, dir+"/") {
			return true
		}
	}
	return false
}

// cmakeSources returns the sources of the localcache library as a CMake
// configuration of the project listed them, by their path in the mock tree.
func cmakeSources(t *testing.T, root string) []string {
	if *cmakeSourcesFlag == "" {
		t.Fatal("no -cmake-sources; run .ci/checks/soong/check.sh")
	}
	text, err := ioutil.ReadFile(*cmakeSourcesFlag)
	if err != nil {
		t.Fatal(err)
	}
	var sources []string
	for _, line := range strings.Split(string(text), "\n") {
		if line == "" || !compiledSource.MatchString(line) {
			continue
		}
		if filepath.IsAbs(line) {
			line, _ = filepath.Rel(root, line)
		}
		sources = append(sources, filepath.Join(projectDir, line))
	}
	sort.Strings(sources)
	return sources
}

func failOnErrors(t *testing.T, errs []error) {
	t.Helper()
	for _, err := range errs {
		t.Error(err)
	}
	if len(errs) > 0 {
		t.FailNow()
	}
}

func TestAndroidBpBuildsForTheDevice(t *testing.T) {
	root := sourceDir(t)
	files := projectFiles(t, root)
	ctx, errs := analyse(t, files, files[filepath.Join(projectDir, "Android.bp")])
	failOnErrors(t, errs)

	want := cmakeSources(t, root)
	if len(want) == 0 {
		t.Fatal("CMake lists no sources of the localcache library")
	}
	for _, variant := range deviceVariants["liblocalcache"] {
		got := compiledSources(ctx, "liblocalcache", variant)
		if strings.Join(got, " ") != strings.Join(want, " ") {
			t.Errorf("liblocalcache (%s) compiles %v; CMake compiles %v", variant, got, want)
		}
	}
	for _, variant := range deviceVariants["liblocalcache_test"] {
		got := compiledSources(ctx, "liblocalcache_test", variant)
		for _, source := range want {
			if !android.InList(source, got) {
				t.Errorf("liblocalcache_test (%s) does not compile the library's %s", variant, source)
			}
		}
		t.Logf("liblocalcache_test (%s) compiles %d sources: %v", variant, len(got), got)
	}

	// For a host build of the device test binary (.ci/stages/27-android-bp.sh).
	if *testSourcesFlag != "" {
		var lines []string
		for _, source := range compiledSources(ctx, "liblocalcache_test", deviceVariants["liblocalcache_test"][0]) {
			lines = append(lines, strings.TrimPrefix(source, projectDir+"/")+"\n")
		}
		if err := ioutil.WriteFile(*testSourcesFlag, []byte(strings.Join(lines, "")), 0644); err != nil {
			t.Fatal(err)
		}
	}
}

// The check itself must fail on the faults it is there to catch.
func TestBrokenAndroidBpFailsTheCheck(t *testing.T) {
	root := sourceDir(t)
	files := projectFiles(t, root)
	original := string(files[filepath.Join(projectDir, "Android.bp")])
	cases := []struct {
		name, from, to, error string
	}{
		{"misspelled property", `export_include_dirs:`, `export_include_dir:`, `unrecognized property "export_include_dir"`},
		{"missing source", `"localcache/LocalCache.cpp"`, `"localcache/LocalCach.cpp"`, `source file "external/localcache/localcache/LocalCach.cpp" does not exist`},
		{"missing include directory", `local_include_dirs: [`, `local_include_dirs: ["include",`, `include directory "external/localcache/include" does not exist`},
		{"unknown library", `"liblog",`, `"liblogg",`, `depends on undefined module "liblogg"`},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if !strings.Contains(original, c.from) {
				t.Fatalf("Android.bp holds no %q to break", c.from)
			}
			_, errs := analyse(t, files, []byte(strings.Replace(original, c.from, c.to, 1)))
			for _, err := range errs {
				if strings.Contains(err.Error(), c.error) {
					return
				}
			}
			t.Errorf("no error %q; errors: %v", c.error, errs)
		})
	}
}
