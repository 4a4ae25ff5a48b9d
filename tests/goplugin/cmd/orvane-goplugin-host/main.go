// orvane-goplugin-host drives a backend plugin through HashiCorp's go-plugin
// client the way OpenBao does.
//
//	orvane-goplugin-host scenario sshsig|atproto PLUGIN
//	orvane-goplugin-host misuse PLUGIN
//	orvane-goplugin-host badinput [-rss-bound MiB] SSHSIG-PLUGIN
//	orvane-goplugin-host bench [-rounds N] [-time D] [-only REQUEST] NAME=PLUGIN... go=YARDSTICK [floor=FLOOR]
//
// scenario, misuse and badinput exit non-zero at the first failed step and name it.
package main

import (
	"fmt"
	"os"
	"strings"
)

const usage = `usage:
  orvane-goplugin-host scenario sshsig|atproto PLUGIN
  orvane-goplugin-host misuse PLUGIN
  orvane-goplugin-host badinput [-rss-bound MiB] SSHSIG-PLUGIN
  orvane-goplugin-host bench [-rounds N] [-time D] [-only REQUEST] NAME=PLUGIN... go=YARDSTICK [floor=FLOOR]
`

func main() {
	if len(os.Args) < 2 {
		fmt.Fprint(os.Stderr, usage)
		os.Exit(2)
	}
	var err error
	switch args := os.Args[2:]; os.Args[1] {
	case "scenario":
		if len(args) != 2 {
			err = fmt.Errorf("scenario needs a plugin kind and a path")
		} else {
			err = runScenario(args[0], args[1])
		}
	case "misuse":
		if len(args) != 1 {
			err = fmt.Errorf("misuse needs a plugin path")
		} else {
			err = runMisuse(args[0])
		}
	case "badinput":
		err = runBadInput(args)
	case "bench":
		err = runBench(args)
	default:
		err = fmt.Errorf("unknown command %q\n%s", os.Args[1], strings.TrimSpace(usage))
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "FAIL:", err)
		os.Exit(1)
	}
}

// steps runs named steps in order and stops at the first failure, which it
// reports with the step's name.
type steps struct{ failed error }

func (s *steps) run(name string, fn func() error) {
	if s.failed != nil {
		return
	}
	if err := fn(); err != nil {
		s.failed = fmt.Errorf("step %q: %w", name, err)
		return
	}
	fmt.Println("ok  ", name)
}
