package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"runtime"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"

	"orvane/goplugin/host"
)

type benchRequest struct {
	name    string
	callers []int
	// Only on the sshsig plugins (those named sshsig...); the yardsticks'
	// role read stands beside it.
	sshsigOnly bool
	call       func(bp *benchPlugin, caller int) error
}

// The requests measured: the first three on every plugin, the sign-in on
// the sshsig plugins.
var benchRequests = []benchRequest{
	{name: "type", callers: []int{1, 8}, call: func(bp *benchPlugin, _ int) error {
		_, err := bp.m.Type()
		return err
	}},
	{name: "unknown path", callers: []int{1, 8}, call: func(bp *benchPlugin, _ int) error {
		r, err := bp.m.Request("read", "no/such/path", nil, false)
		if err == nil && r.ErrType != 6 {
			err = fmt.Errorf("unknown path answered %+v", r)
		}
		return err
	}},
	{name: "role read", callers: []int{1, 8, 16, 32}, call: func(bp *benchPlugin, _ int) error {
		r, err := bp.m.Request("read", "role/bench", nil, false)
		if err == nil && (r.Data == nil || r.HasErr) {
			err = fmt.Errorf("role read answered %+v", r)
		}
		return err
	}},
	{name: "sign-in", callers: []int{1, 8, 32}, sshsigOnly: true, call: func(bp *benchPlugin, caller int) error {
		return signIn(bp.m, bp.keys, caller)
	}},
}

func (r *benchRequest) runsOn(bp *benchPlugin) bool { return !r.sshsigOnly || bp.sshsig() }

type benchPlugin struct {
	name  string
	path  string
	p     *host.Process
	m     *host.Mount
	pid   int
	stats map[string]*sample // by request and callers
	keys  []*guestKey        // the sign-in's, one per role
}

func (bp *benchPlugin) sshsig() bool { return strings.HasPrefix(bp.name, "sshsig") }

// sample pools every round of one request at one concurrency.
type sample struct {
	latencies []time.Duration
	calls     int
	elapsed   time.Duration
	cpu       time.Duration // the plugin process's CPU time
	hostCPU   time.Duration // this host's, for the same calls
}

func runBench(args []string) error {
	flags := flag.NewFlagSet("bench", flag.ContinueOnError)
	rounds := flags.Int("rounds", 5, "alternating rounds")
	per := flags.Duration("time", 500*time.Millisecond, "time per request, concurrency and plugin in each round")
	only := flags.String("only", "", "measure only this request (for profiling one)")
	if err := flags.Parse(args); err != nil {
		return err
	}
	requests := benchRequests
	if *only != "" {
		requests = nil
		for _, r := range benchRequests {
			if r.name == *only {
				requests = append(requests, r)
			}
		}
		if requests == nil {
			return fmt.Errorf("no request named %q", *only)
		}
	}
	// The yardsticks: "go", a plugin on OpenBao's Go SDK, and "floor", a C++
	// plugin on our transport that does nothing but answer.
	var plugins []*benchPlugin
	var yardstick, floor *benchPlugin
	for _, a := range flags.Args() {
		name, path, ok := strings.Cut(a, "=")
		if !ok {
			return fmt.Errorf("want NAME=PLUGIN, got %q", a)
		}
		bp := &benchPlugin{name: name, path: path, stats: map[string]*sample{}}
		switch name {
		case "go":
			yardstick = bp
		case "floor":
			floor = bp
		default:
			plugins = append(plugins, bp)
		}
	}
	if yardstick == nil || len(plugins) == 0 {
		return errors.New("bench needs go=YARDSTICK and at least one other plugin (floor=FLOOR optional)")
	}
	yardsticks := []*benchPlugin{yardstick}
	if floor != nil {
		yardsticks = append(yardsticks, floor)
	}
	all := append(append([]*benchPlugin(nil), plugins...), yardsticks...)
	defer func() {
		for _, bp := range all {
			if bp.p != nil {
				bp.p.Kill()
			}
		}
	}()
	for _, bp := range plugins {
		if err := bp.start(); err != nil {
			return fmt.Errorf("%s: %w", bp.name, err)
		}
	}
	// The yardstick reads the record the first plugin stored for its role,
	// so that both move the same bytes.
	record, ok := plugins[0].m.Storage.Value("role/bench")
	if !ok {
		return fmt.Errorf("%s stored no role/bench", plugins[0].name)
	}
	for _, y := range yardsticks {
		if err := y.start(); err != nil {
			return fmt.Errorf("%s: %w", y.name, err)
		}
		y.m.Storage.Set("role/bench", record)
	}

	fmt.Printf("load before: %s", loadAverage())
	for r := 0; r < *rounds; r++ {
		for _, req := range requests {
			for _, callers := range req.callers {
				// Each round starts with the next plugin, so that no plugin
				// always follows the same one.
				for i := range all {
					bp := all[(i+r)%len(all)]
					if !req.runsOn(bp) {
						continue
					}
					if err := bp.measure(req.name, req.call, callers, *per); err != nil {
						return fmt.Errorf("%s %s: %w", bp.name, req.name, err)
					}
				}
			}
		}
	}
	fmt.Printf("load after:  %s\n", loadAverage())

	fmt.Printf("cores: %d\n", runtime.NumCPU())
	fmt.Println("cpu: µs of CPU time per call, of the plugin process and of this host; ratios: this plugin / Go and")
	fmt.Println("/ floor (the sign-in against their role read at the same callers); scaling: calls/s at these")
	fmt.Println("callers / calls/s at 1")
	fmt.Printf("%-14s %-13s %7s %10s %9s %10s %10s %10s %10s %10s %10s %8s\n",
		"plugin", "request", "callers", "median µs", "calls/s", "plugin cpu", "host cpu", "tput /Go", "p50 /Go",
		"cpu /Go", "tput /floor", "scaling")
	for _, bp := range all {
		for _, req := range requests {
			if !req.runsOn(bp) {
				continue
			}
			for _, callers := range req.callers {
				s := bp.stats[key(req.name, callers)]
				yardstickRequest := req.name
				if req.sshsigOnly {
					yardstickRequest = "role read"
				}
				ratios := fmt.Sprintf("%10s %10s %10s", "", "", "")
				if g := yardstick.stats[key(yardstickRequest, callers)]; bp != yardstick && g != nil {
					ratios = fmt.Sprintf("%9.2f× %9.2f× %9.2f×", s.throughput()/g.throughput(),
						float64(s.median())/float64(g.median()), s.cpuPerCall()/g.cpuPerCall())
				}
				toFloor := ""
				if floor != nil && bp != floor {
					if f := floor.stats[key(yardstickRequest, callers)]; f != nil {
						toFloor = fmt.Sprintf("%10.2f×", s.throughput()/f.throughput())
					}
				}
				ratios += fmt.Sprintf(" %11s", toFloor)
				scaling := ""
				if one := bp.stats[key(req.name, 1)]; callers != 1 && one != nil {
					scaling = fmt.Sprintf("%7.2f×", s.throughput()/one.throughput())
				}
				fmt.Printf("%-14s %-13s %7d %10.1f %9.0f %10.1f %10.1f %s %8s\n", bp.name, req.name, callers,
					float64(s.median())/1e3, s.throughput(), s.cpuPerCall(),
					float64(s.hostCPU)/1e3/float64(s.calls), ratios, scaling)
			}
		}
	}
	for _, bp := range all {
		if err := bp.m.Cleanup(); err != nil {
			return fmt.Errorf("%s: %w", bp.name, err)
		}
		err := bp.p.Shutdown()
		bp.p = nil
		if err != nil {
			return fmt.Errorf("%s: %w", bp.name, err)
		}
	}
	return nil
}

func key(request string, callers int) string { return request + "/" + strconv.Itoa(callers) }

// start launches and mounts the plugin and stores role "bench" through it;
// the yardstick gets its record in storage.
func (bp *benchPlugin) start() (err error) {
	if bp.p, err = host.Launch(bp.path, io.Discard); err != nil {
		return err
	}
	if bp.pid, err = bp.p.Pid(); err != nil {
		return err
	}
	if bp.m, err = bp.p.Mount(bp.name, nil); err != nil {
		return err
	}
	if bp.name == "go" || bp.name == "floor" {
		return nil
	}
	if err := expectWrite(bp.m, "role/bench", roleForAnyPlugin(), "create"); err != nil {
		return err
	}
	if bp.sshsig() {
		bp.keys, err = bindGuests(bp.m)
	}
	return err
}

func (bp *benchPlugin) measure(request string, call func(*benchPlugin, int) error, callers int,
	d time.Duration) error {
	s := bp.stats[key(request, callers)]
	if s == nil {
		s = &sample{}
		bp.stats[key(request, callers)] = s
	}
	cpuBefore, err := processCPU(bp.pid)
	if err != nil {
		return err
	}
	hostBefore, err := processCPU(os.Getpid())
	if err != nil {
		return err
	}
	ctx, cancel := context.WithTimeout(context.Background(), d)
	defer cancel()
	var wg sync.WaitGroup
	lat := make([][]time.Duration, callers)
	errs := make([]error, callers)
	start := time.Now()
	for c := 0; c < callers; c++ {
		wg.Add(1)
		go func(c int) {
			defer wg.Done()
			for ctx.Err() == nil {
				t := time.Now()
				if err := call(bp, c); err != nil {
					errs[c] = err
					return
				}
				lat[c] = append(lat[c], time.Since(t))
			}
		}(c)
	}
	wg.Wait()
	elapsed := time.Since(start)
	cpuAfter, err := processCPU(bp.pid)
	if err != nil {
		return err
	}
	hostAfter, err := processCPU(os.Getpid())
	if err != nil {
		return err
	}
	for c := 0; c < callers; c++ {
		if errs[c] != nil {
			return errs[c]
		}
		s.latencies = append(s.latencies, lat[c]...)
		s.calls += len(lat[c])
	}
	s.elapsed += elapsed
	s.cpu += cpuAfter - cpuBefore
	s.hostCPU += hostAfter - hostBefore
	return nil
}

func (s *sample) throughput() float64 { return float64(s.calls) / s.elapsed.Seconds() }

// cpuPerCall is the plugin's µs of CPU time per call.
func (s *sample) cpuPerCall() float64 { return float64(s.cpu) / 1e3 / float64(s.calls) }

func (s *sample) median() time.Duration {
	sort.Slice(s.latencies, func(i, j int) bool { return s.latencies[i] < s.latencies[j] })
	return s.latencies[len(s.latencies)/2]
}

// processCPU is the user and system CPU time of a process so far.
func processCPU(pid int) (time.Duration, error) {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", pid))
	if err != nil {
		return 0, err
	}
	// The fields after the command name, which is in parentheses.
	fields := strings.Fields(string(b[strings.LastIndexByte(string(b), ')')+1:]))
	utime, _ := strconv.ParseInt(fields[11], 10, 64)
	stime, _ := strconv.ParseInt(fields[12], 10, 64)
	const ticksPerSecond = 100 // USER_HZ on Linux
	return time.Duration(utime+stime) * time.Second / ticksPerSecond, nil
}

func loadAverage() string {
	b, err := os.ReadFile("/proc/loadavg")
	if err != nil {
		return "unknown\n"
	}
	return string(b)
}
