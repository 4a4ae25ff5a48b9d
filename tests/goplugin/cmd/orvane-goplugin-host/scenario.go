package main

import (
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"os"
	"reflect"
	"sort"
	"time"

	"orvane/goplugin/host"
)

// kind is what differs between the plugins in the common scenario.
type kind struct {
	loginPaths []string
	// newRole is a valid role body, created under name.
	newRole func(name string) map[string]interface{}
	// incomplete is a role body that the plugin answers with this error
	// response.
	incomplete      map[string]interface{}
	incompleteError string
	// signIn runs the plugin's own sign-in steps against role "web".
	signIn func(s *steps, m *host.Mount)
}

func kinds() (map[string]*kind, *sshIdentity, error) {
	id := &sshIdentity{}
	return map[string]*kind{
		"sshsig": {
			loginPaths: []string{"bind", "challenge", "login"},
			newRole: func(string) map[string]interface{} {
				return map[string]interface{}{"bind_secret_hash": bindSecretHash, "token_policies": "guest"}
			},
			incomplete:      map[string]interface{}{"token_policies": "guest"},
			incompleteError: "bind_secret_hash is required",
			signIn:          id.signIn,
		},
		"atproto": {
			loginPaths: []string{"client-metadata", "login/start", "login", "client-metadata.json", "callback", "login/poll"},
			newRole: func(string) map[string]interface{} {
				return map[string]interface{}{"bound_dids": "*", "token_policies": "guest"}
			},
			incomplete:      map[string]interface{}{"token_policies": "guest"},
			incompleteError: "bound_dids or bound_handles is required (use * to admit everyone)",
		},
	}, id, nil
}

const bindSecret = "a one-time bind secret for the go-plugin scenario"

var bindSecretHash = func() string {
	sum := sha256.Sum256([]byte(bindSecret))
	return hex.EncodeToString(sum[:])
}()

func runScenario(kindName, path string) error {
	all, id, err := kinds()
	if err != nil {
		return err
	}
	k, ok := all[kindName]
	if !ok {
		return fmt.Errorf("unknown plugin kind %q", kindName)
	}
	defer id.close()

	var s steps
	var p *host.Process
	var a, b *host.Mount
	s.run("launch: handshake, mutual TLS, multiplexing support", func() (err error) {
		p, err = host.Launch(path, os.Stderr)
		return err
	})
	defer func() {
		if p != nil {
			p.Kill()
		}
	}()
	s.run("mount: setup through the broker, initialize", func() (err error) {
		a, err = p.Mount(kindName, nil)
		return err
	})
	s.run("type", func() error {
		t, err := a.Type()
		if err == nil && t != 2 {
			err = fmt.Errorf("type %d, want 2 (auth)", t)
		}
		return err
	})
	s.run("special paths", func() error {
		got, err := a.SpecialPaths()
		if err != nil {
			return err
		}
		sort.Strings(got)
		want := append([]string(nil), k.loginPaths...)
		sort.Strings(want)
		if !reflect.DeepEqual(got, want) {
			return fmt.Errorf("unauthenticated paths %q, want %q", got, want)
		}
		return nil
	})
	s.run("role create after the existence check", func() error {
		return expectWrite(a, "role/web", k.newRole("web"), "create")
	})
	s.run("role read", func() error {
		r, err := a.Request("read", "role/web", nil, false)
		if err != nil {
			return err
		}
		if err := plainData(r); err != nil {
			return err
		}
		if got := r.Data["token_policies"]; !reflect.DeepEqual(got, []interface{}{"guest"}) {
			return fmt.Errorf("token_policies %v, want [guest]", got)
		}
		return nil
	})
	s.run("role update after the existence check", func() error {
		if err := expectWrite(a, "role/web", map[string]interface{}{"token_ttl": "1h"}, "update"); err != nil {
			return err
		}
		r, err := a.Request("read", "role/web", nil, false)
		if err != nil {
			return err
		}
		if err := plainData(r); err != nil {
			return err
		}
		if r.Data["token_ttl"] != float64(3600) {
			return fmt.Errorf("token_ttl %v after the update, want 3600", r.Data["token_ttl"])
		}
		return nil
	})
	s.run("role list", func() error { return expectList(a, "web") })
	s.run("error response", func() error {
		r, op, err := a.Write("role/incomplete", k.incomplete, false)
		if err != nil {
			return err
		}
		if op != "create" || r.ErrorText() != k.incompleteError || r.HasErr {
			return fmt.Errorf("%s answered %+v, want the error response %q without an error kind", op, r, k.incompleteError)
		}
		r, _, err = a.Write("role/web", map[string]interface{}{"token_type": "bogus"}, false)
		if err != nil {
			return err
		}
		if want := `invalid 'token_type' value "bogus"`; r.ErrorText() != want || r.ErrType != 7 {
			return fmt.Errorf("answered %+v, want the error response %q with kind 7", r, want)
		}
		return nil
	})
	s.run("unknown path", func() error {
		for _, op := range []string{"read", "update", "delete"} {
			var r *host.Reply
			var err error
			if op == "update" {
				r, _, err = a.Write("no/such/path", map[string]interface{}{"x": 1}, false)
			} else {
				r, err = a.Request(op, "no/such/path", nil, false)
			}
			if err != nil {
				return err
			}
			if !r.HasErr || r.ErrType != 6 || r.Data != nil {
				return fmt.Errorf("%s answered %+v, want kind 6 (unsupported path) and no response", op, r)
			}
		}
		return nil
	})
	if k.signIn != nil {
		k.signIn(&s, a)
	}
	s.run("second mount in the same process", func() (err error) {
		b, err = p.Mount(kindName, nil)
		return err
	})
	s.run("second mount has its own storage", func() error {
		r, err := b.Request("read", "role/web", nil, false)
		if err != nil {
			return err
		}
		if r.Data != nil || r.HasErr {
			return fmt.Errorf("the second mount reads the first mount's role: %+v", r)
		}
		if err := expectWrite(b, "role/only-b", k.newRole("only-b"), "create"); err != nil {
			return err
		}
		if err := expectList(b, "only-b"); err != nil {
			return err
		}
		if err := expectList(a, "web"); err != nil {
			return err
		}
		for _, key := range a.Storage.Keys() {
			for _, other := range b.Storage.Keys() {
				if key == other && key != "" {
					return fmt.Errorf("both mounts stored %q", key)
				}
			}
		}
		return nil
	})
	s.run("a mount waiting on slow storage holds up no other mount", func() error {
		const slow = time.Second
		a.Storage.SetDelay(slow)
		defer a.Storage.SetDelay(0)
		waited := make(chan error, 1)
		go func() {
			_, err := a.Request("read", "role/web", nil, false)
			waited <- err
		}()
		time.Sleep(50 * time.Millisecond)
		start := time.Now()
		for i := 0; i < 20; i++ {
			r, err := b.Request("read", "role/only-b", nil, false)
			if err != nil {
				return err
			}
			if err := plainData(r); err != nil {
				return err
			}
		}
		if took := time.Since(start); took > slow/2 {
			return fmt.Errorf("20 reads on the other mount took %v while one read waited on storage", took)
		}
		return <-waited
	})
	s.run("role delete", func() error {
		r, err := a.Request("delete", "role/web", nil, false)
		if err != nil {
			return err
		}
		if r.HasErr || r.ErrorText() != "" {
			return fmt.Errorf("delete answered %+v", r)
		}
		r, err = a.Request("read", "role/web", nil, false)
		if err != nil {
			return err
		}
		if r.Data != nil {
			return fmt.Errorf("the deleted role still reads %v", r.Data)
		}
		return nil
	})
	s.run("cleanup of the second mount; the first goes on", func() error {
		if err := b.Cleanup(); err != nil {
			return err
		}
		return expectList(a)
	})
	s.run("cleanup", func() error { return a.Cleanup() })
	s.run("controller shutdown", func() error {
		err := p.Shutdown()
		p = nil
		return err
	})
	return s.failed
}

// expectWrite writes and wants the given operation and an answer without an
// error.
func expectWrite(m *host.Mount, path string, data map[string]interface{}, wantOp string) error {
	r, op, err := m.Write(path, data, false)
	if err != nil {
		return err
	}
	if op != wantOp {
		return fmt.Errorf("the existence check led to %s, want %s", op, wantOp)
	}
	if r.HasErr || r.ErrorText() != "" {
		return fmt.Errorf("%s answered %+v", op, r)
	}
	return nil
}

// expectList lists the roles and wants exactly these names.
func expectList(m *host.Mount, names ...string) error {
	r, err := m.Request("list", "role/", nil, false)
	if err != nil {
		return err
	}
	if r.HasErr {
		return fmt.Errorf("list answered %+v", r)
	}
	var keys []string
	if list, ok := r.Data["keys"].([]interface{}); ok {
		for _, k := range list {
			keys = append(keys, fmt.Sprint(k))
		}
	}
	if len(keys) != len(names) || (len(names) > 0 && !reflect.DeepEqual(keys, names)) {
		return fmt.Errorf("keys %q, want %q", keys, names)
	}
	return nil
}

func plainData(r *host.Reply) error {
	if r.HasErr || r.Data == nil || r.ErrorText() != "" {
		return fmt.Errorf("answered %+v, want data", r)
	}
	return nil
}
