import { test, expect } from './fixtures'

test('the app shell loads from the server', async ({ page }) => {
  await page.goto('/no/such/page')
  await expect(page.getByRole('heading')).toContainText('NotFoundPage')
})
