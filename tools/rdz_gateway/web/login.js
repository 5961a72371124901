// The sign-in form: POST /api/login, then back to the console (or where the
// console sent us from, when that is a path of this site).
const form = document.getElementById('login');
const error = document.getElementById('login-error');

function target() {
  const next = new URLSearchParams(location.search).get('next') || '/';
  // Only a local path: never an absolute URL someone put in the link.
  // A backslash counts as a slash to browsers: "/\host" names another host too.
  return /^\/(?![/\\])/.test(next) && !next.includes('\\') ? next : '/';
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  error.hidden = true;
  const button = document.getElementById('signin');
  button.disabled = true;
  try {
    const reply = await fetch('/api/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user: form.user.value, password: form.password.value }),
    });
    if (reply.ok) {
      location.replace(target());
      return;
    }
    error.textContent = reply.status === 401 ? 'Wrong user or password.' : `Sign-in failed (${reply.status}).`;
  } catch (err) {
    error.textContent = `The gateway did not answer: ${err.message}`;
  } finally {
    button.disabled = false;
  }
  error.hidden = false;
  form.password.select();
});

// Already signed in: straight to the console.
fetch('/api/me', { credentials: 'same-origin' }).then((r) => { if (r.ok) location.replace(target()); }, () => {});
