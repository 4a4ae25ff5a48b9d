package main

import (
	"bytes"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strings"

	"orvane/goplugin/host"
)

// sshIdentity is an ed25519 host key made by ssh-keygen, which also makes
// every signature.
type sshIdentity struct {
	dir string
}

func (id *sshIdentity) close() {
	if id.dir != "" {
		os.RemoveAll(id.dir)
	}
}

func (id *sshIdentity) key() string { return filepath.Join(id.dir, "host_key") }

func (id *sshIdentity) generate() error {
	dir, err := os.MkdirTemp("", "goplugin-ssh")
	if err != nil {
		return err
	}
	id.dir = dir
	out, err := exec.Command("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", id.key()).CombinedOutput()
	if err != nil {
		return fmt.Errorf("ssh-keygen: %v: %s", err, out)
	}
	return nil
}

func (id *sshIdentity) publicKey() (string, error) {
	b, err := os.ReadFile(id.key() + ".pub")
	return strings.TrimSpace(string(b)), err
}

// sign is `printf '%s' MESSAGE | ssh-keygen -Y sign -n prove-sshd`.
func (id *sshIdentity) sign(message string) (string, error) {
	cmd := exec.Command("ssh-keygen", "-q", "-Y", "sign", "-n", "prove-sshd", "-f", id.key())
	cmd.Stdin = strings.NewReader(message)
	var out, stderr bytes.Buffer
	cmd.Stdout, cmd.Stderr = &out, &stderr
	if err := cmd.Run(); err != nil {
		return "", fmt.Errorf("ssh-keygen -Y sign: %v: %s", err, stderr.String())
	}
	return out.String(), nil
}

// signIn binds the key to role "web" with the bind secret, then asks for a
// challenge, signs it and logs in; a second login with the spent challenge
// is refused.
func (id *sshIdentity) signIn(s *steps, m *host.Mount) {
	var challenge, signature string
	s.run("sshsig bind with an ssh-keygen signature", func() error {
		if err := id.generate(); err != nil {
			return err
		}
		pub, err := id.publicKey()
		if err != nil {
			return err
		}
		sig, err := id.sign(bindSecret)
		if err != nil {
			return err
		}
		r, _, err := m.Write("bind", map[string]interface{}{
			"role": "web", "bind_secret": bindSecret, "host_key": pub, "signature": sig,
		}, true)
		if err != nil {
			return err
		}
		if r.HasErr || r.ErrorText() != "" {
			return fmt.Errorf("bind answered %+v", r)
		}
		read, err := m.Request("read", "role/web", nil, false)
		if err != nil {
			return err
		}
		if read.Data["bound"] != true || read.Data["host_key"] != pub {
			return fmt.Errorf("after the bind the role reads %v", read.Data)
		}
		return nil
	})
	s.run("sshsig challenge", func() error {
		r, _, err := m.Write("challenge", map[string]interface{}{"role": "web"}, true)
		if err != nil {
			return err
		}
		challenge, _ = r.Data["challenge"].(string)
		if r.HasErr || challenge == "" {
			return fmt.Errorf("challenge answered %+v", r)
		}
		return nil
	})
	s.run("sshsig login with an ssh-keygen signature", func() error {
		var err error
		if signature, err = id.sign(challenge); err != nil {
			return err
		}
		r, _, err := m.Write("login", map[string]interface{}{
			"role": "web", "challenge": challenge, "signature": signature,
		}, true)
		if err != nil {
			return err
		}
		if r.HasErr || r.Auth == nil {
			return fmt.Errorf("login answered %+v, want a sign-in", r)
		}
		if r.Auth.Alias == nil || r.Auth.Alias.Name != "web" {
			return fmt.Errorf("sign-in alias %v, want web", r.Auth.Alias)
		}
		if len(r.Auth.Policies) != 1 || r.Auth.Policies[0] != "guest" || !r.Auth.LeaseOptions.Renewable {
			return fmt.Errorf("sign-in policies %q renewable %v, want [guest] and renewable",
				r.Auth.Policies, r.Auth.LeaseOptions.Renewable)
		}
		if r.Auth.LeaseOptions.TTL != 3600e9 {
			return fmt.Errorf("sign-in TTL %d ns, want the role's 1h", r.Auth.LeaseOptions.TTL)
		}
		return nil
	})
	s.run("sshsig login with a spent challenge is refused", func() error {
		r, _, err := m.Write("login", map[string]interface{}{
			"role": "web", "challenge": challenge, "signature": signature,
		}, true)
		if err != nil {
			return err
		}
		const want = "login refused: unknown or expired challenge"
		if r.ErrorText() != want || r.ErrType != 8 || r.Auth != nil {
			return fmt.Errorf("answered %+v, want the refusal %q", r, want)
		}
		return nil
	})
}
