package main

import (
	"flag"
	"fmt"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"orvane/goplugin/host"
)

// The sshsig plugin under the load a mount takes from outside the
// operator's control: storage that answers every call after 50 ms, and a
// burst of 1,000 challenges at once. Neither may hold up another mount's
// requests or grow the plugin's memory past a bound, and every request
// gets an answer: its own, or the busy answer of a full lane.

// slowStorage is how long every storage call of the slow mount takes.
const slowStorage = 50 * time.Millisecond

// runBadInput takes [-rss-bound MiB] [-pace=false] PLUGIN: how far the plugin's peak
// resident memory may rise over a burst of 1,000 challenges on slow
// storage; 0 only reports it (a sanitizer's shadow memory is not the
// plugin's own).
func runBadInput(args []string) error {
	flags := flag.NewFlagSet("badinput", flag.ContinueOnError)
	boundMiB := flags.Int64("rss-bound", 48, "MiB the peak RSS may rise over the burst; 0: report only")
	pace := flags.Bool("pace", true, "hold the other mount to a pace near its own alone; false: report only")
	if err := flags.Parse(args); err != nil {
		return err
	}
	if flags.NArg() != 1 {
		return fmt.Errorf("badinput needs the sshsig plugin's path")
	}
	path := flags.Arg(0)
	burstRSSBound := *boundMiB << 20
	var s steps
	var p *host.Process
	var a, b *host.Mount
	var aKeys, bKeys []*guestKey
	defer func() {
		if p != nil {
			p.Kill()
		}
	}()
	s.run("launch and two mounts with bound guests", func() (err error) {
		if p, err = host.Launch(path, os.Stderr); err != nil {
			return err
		}
		for _, m := range []**host.Mount{&a, &b} {
			if *m, err = p.Mount("sshsig", nil); err != nil {
				return err
			}
		}
		if aKeys, err = bindGuests(a); err != nil {
			return err
		}
		bKeys, err = bindGuests(b)
		return err
	})
	s.run("a mount on slow storage under load holds up no other mount", func() error {
		// The other mount's requests alone first, for the pace of this
		// machine and build.
		alone, err := otherMountRequests(b, bKeys)
		if err != nil {
			return fmt.Errorf("the other mount alone: %w", err)
		}
		a.Storage.SetDelay(slowStorage)
		defer a.Storage.SetDelay(0)
		// Callers on the slow mount, half reading roles (fibers on the
		// loop), half signing in (workers, in the challenge's lane), until
		// the other mount's requests are done.
		stop := make(chan struct{})
		var wg sync.WaitGroup
		var answered, busy atomic.Int64
		errs := make(chan error, 64)
		for c := 0; c < 64; c++ {
			wg.Add(1)
			go func(c int) {
				defer wg.Done()
				for {
					select {
					case <-stop:
						return
					default:
					}
					var err error
					if c%2 == 0 {
						var r *host.Reply
						if r, err = a.Request("read", "role/"+guestRole(c/2), nil, false); err == nil && r.Data == nil {
							err = fmt.Errorf("role read answered %+v", r)
						}
					} else if err = signIn(a, aKeys, c/2); err != nil && isBusy(err) {
						busy.Add(1)
						err = nil
					}
					if err != nil {
						errs <- err
						return
					}
					answered.Add(1)
				}
			}(c)
		}
		// The same requests of the other mount meanwhile. Waiting behind the
		// slow mount (its lanes holding every worker lanes may hold) costs
		// a slow call each.
		time.Sleep(2 * slowStorage)
		took, err := otherMountRequests(b, bKeys)
		close(stop)
		wg.Wait()
		close(errs)
		if err != nil {
			return fmt.Errorf("the other mount: %w", err)
		}
		for err := range errs {
			return fmt.Errorf("the slow mount: %w", err)
		}
		if limit := 2*alone + 5*slowStorage; *pace && took > limit {
			return fmt.Errorf("the other mount's requests took %v beside the slow mount, %v alone (limit %v)", took,
				alone, limit)
		}
		fmt.Printf("     other mount: %v alone, %v beside the slow mount; slow mount: %d answered (%d sign-ins busy)\n",
			alone.Round(time.Millisecond), took.Round(time.Millisecond), answered.Load(), busy.Load())
		return nil
	})
	s.run("a burst of 1,000 challenges on slow storage: every one answered, memory bounded", func() error {
		pid, err := p.Pid()
		if err != nil {
			return err
		}
		before, err := memoryKiB(pid, "VmRSS")
		if err != nil {
			return err
		}
		a.Storage.SetDelay(slowStorage)
		defer a.Storage.SetDelay(0)
		const burst = 1000
		release := make(chan struct{})
		results := make([]error, burst)
		var challenged, busy atomic.Int64
		var wg sync.WaitGroup
		for i := 0; i < burst; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				<-release
				r, _, err := a.Write("challenge", map[string]interface{}{"role": guestRole(i % signInRoles)}, true)
				switch {
				case err != nil:
					results[i] = err
				case r.HasErr && strings.Contains(r.ErrMsg, "too many requests"):
					busy.Add(1)
				case r.Data["challenge"] != nil && !r.HasErr:
					challenged.Add(1)
				default:
					results[i] = fmt.Errorf("challenge answered %+v", r)
				}
			}(i)
		}
		close(release)
		wg.Wait()
		for _, err := range results {
			if err != nil {
				return err
			}
		}
		peak, err := memoryKiB(pid, "VmHWM")
		if err != nil {
			return err
		}
		if challenged.Load() == 0 {
			return fmt.Errorf("no challenge of %d was issued (%d busy)", burst, busy.Load())
		}
		if rise := (peak - before) << 10; burstRSSBound > 0 && rise > burstRSSBound {
			return fmt.Errorf("peak RSS rose by %d MiB over the burst (bound %d MiB)", rise>>20, burstRSSBound>>20)
		}
		fmt.Printf("     %d challenges issued, %d busy; RSS %d MiB before, peak %d MiB\n", challenged.Load(),
			busy.Load(), before>>10, peak>>10)
		return nil
	})
	s.run("the slow mount's guests sign in again afterwards", func() error { return signIn(a, aKeys, 0) })
	s.run("controller shutdown", func() error {
		err := p.Shutdown()
		p = nil
		return err
	})
	return s.failed
}

// otherMountRequests is what the other mount does: role reads and sign-ins
// (60 requests), one at a time, and how long they took.
func otherMountRequests(m *host.Mount, keys []*guestKey) (time.Duration, error) {
	start := time.Now()
	for i := 0; i < 40; i++ {
		r, err := m.Request("read", "role/"+guestRole(i%signInRoles), nil, false)
		if err == nil && r.Data == nil {
			err = fmt.Errorf("role read answered %+v", r)
		}
		if err != nil {
			return 0, err
		}
	}
	for i := 0; i < 10; i++ {
		if err := signIn(m, keys, i); err != nil {
			return 0, err
		}
	}
	return time.Since(start), nil
}

// isBusy is whether a sign-in failed with the busy answer of a full lane.
func isBusy(err error) bool { return strings.Contains(err.Error(), "too many requests") }

// memoryKiB reads a VmX line of the process's status, in KiB.
func memoryKiB(pid int, field string) (int64, error) {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return 0, err
	}
	for _, line := range strings.Split(string(b), "\n") {
		if rest, ok := strings.CutPrefix(line, field+":"); ok {
			return strconv.ParseInt(strings.TrimSuffix(strings.TrimSpace(rest), " kB"), 10, 64)
		}
	}
	return 0, fmt.Errorf("no %s in the status of process %d", field, pid)
}
